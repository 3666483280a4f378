// The visuals' ten looks: one fragment shader each (GLSL ES 1.00, for WebGL 1) over one
// full-screen quad. Looks 0 to 2 are the shared ones; 3 to 9 are this PC's own. What moves are
// shapes and hues, slowly: no strobe, no full-screen flash. Loops are written out pass by pass
// (a software renderer pays for every turn of a loop), so the texts are put together here.
'use strict';

(function visualsLooks(root) {
  const V = (root.BroxVisuals = root.BroxVisuals || {});

  // A number as a GLSL float literal.
  const f = (x) => {
    const s = String(x);
    return /[.e]/.test(s) ? s : s + '.0';
  };
  // The same text for each pass i = from..to, written out.
  const unroll = (from, to, pass) => {
    let s = '';
    for (let i = from; i <= to; i++) s += pass(i);
    return s;
  };

  // Value noise: the hashes of a cell's four corners, smoothly interpolated.
  const valueNoise = (type, name, hash) => `${type} ${name}(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(${hash}(i), ${hash}(i + vec2(1.0, 0.0)), u.x),
             mix(${hash}(i + vec2(0.0, 1.0)), ${hash}(i + vec2(1.0, 1.0)), u.x), u.y);
}
`;

  const VERTEX = 'attribute vec2 a;\nvoid main() { gl_Position = vec4(a, 0.0, 1.0); }\n';

  const HEAD = `#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform vec2 u_res;
uniform float u_time;
uniform float u_fade;
vec3 pal(float h) { return 0.5 + 0.5 * cos(6.2831853 * (h + vec3(0.0, 0.33, 0.67))); }
`;

  // This PC's looks: the cheaper triangle-wave palette, a hash without sine and value noise.
  const OWN_HEAD = HEAD + `vec3 palT(float h) {
  vec3 x = abs(fract(h + vec3(0.0, 0.33, 0.67)) - 0.5) * 2.0;
  return x * x * (3.0 - 2.0 * x);
}
float hash12(vec2 p) {
  vec3 p3 = fract(vec3(p.xyx) * 0.1031);
  p3 += dot(p3, p3.yzx + 33.33);
  return fract((p3.x + p3.y) * p3.z);
}
vec2 hash22(vec2 p) {
  vec3 p3 = fract(vec3(p.xyx) * vec3(0.1031, 0.1030, 0.0973));
  p3 += dot(p3, p3.yzx + 33.33);
  return fract((p3.xx + p3.yz) * p3.zy);
}
${valueNoise('float', 'vnoise', 'hash12')}${valueNoise('vec2', 'vnoise2', 'hash22')}`;

  const UV = 'vec2 uv = (gl_FragCoord.xy - 0.5 * u_res) / min(u_res.x, u_res.y);\n  float t = u_time;\n';
  const shared = (body) => HEAD + 'void main() {\n  ' + UV + body + '  gl_FragColor = vec4(c * u_fade, 1.0);\n}\n';
  const own = (body, extra = '') => OWN_HEAD + extra + 'void main() {\n  ' + UV + body +
    '  gl_FragColor = vec4(min(c, vec3(1.0)) * u_fade, 1.0);\n}\n';

  // Look 0: a six-sided tunnel of rainbow glass facets, each colour channel from its own depth.
  const PRISM = shared(`  uv += 0.06 * vec2(sin(0.29 * t), cos(0.21 * t));
  float r = length(uv);
  float ang = atan(uv.y, uv.x) + 0.06 * t;
  float sector = 1.0471976;
  float inSector = mod(ang, sector) - 0.5 * sector;
  float hexd = r * cos(inSector) / 0.8660254;
  float across = ang / sector * 2.0;
  vec3 c;
  vec2 g; vec2 cell; vec2 fr; float e; vec3 k;
${[['r', 0], ['g', 0.025], ['b', 0.05]].map(([ch, d]) => `  g = vec2(0.0, (${f(0.55 + d)}) / max(hexd, 0.001) + 1.3 * t);
  g = vec2(across + g.y * 0.10, g.y * 0.85);
  cell = floor(g);
  fr = fract(g);
  k = pal(fract(mod(cell.x, 12.0) * 0.161 + cell.y * 0.089 + 0.02 * t)) * mix(0.3, 1.0, fr.y);
  e = min(min(fr.x, 1.0 - fr.x), min(fr.y, 1.0 - fr.y));
  k = k * smoothstep(0.0, 0.07, e) + vec3(0.9, 0.95, 1.0) * 0.45 * (1.0 - smoothstep(0.0, 0.05, e));
  c.${ch} = k.${ch};
`).join('')}  c *= smoothstep(0.02, 0.32, r);
  c += pal(0.07 * t) * 0.45 * exp(-11.0 * r);
`);

  // Look 1: ten mirrored wedges of turning rainbow shards.
  const KALEIDO = shared(`  float r = length(uv);
  float w = 0.6283185;
  float ang = abs(mod(atan(uv.y, uv.x) + 0.07 * t, 2.0 * w) - w);
  vec2 p = r * vec2(cos(ang), sin(ang)) * (3.4 + 0.7 * sin(0.11 * t));
  float cr = cos(0.05 * t);
  float sr = sin(0.05 * t);
  p = vec2(cr * p.x - sr * p.y, sr * p.x + cr * p.y) + vec2(0.09 * t, 0.04 * t);
  vec2 cell = floor(p);
  vec2 q = fract(p) - 0.5;
  float k = mod(cell.x * 7.0 + cell.y * 13.0 + 3.0 * mod(cell.x * cell.y, 11.0), 17.0) / 17.0;
  vec3 c = pal(k * 0.7 + r * 0.6 - 0.05 * t) * mix(0.45, 1.0, 0.5 + 0.5 * sin(0.5 * t + 6.2831853 * k));
  float line = 1.0 - smoothstep(0.0, 0.05, abs(abs(q.x) + abs(q.y) - 0.5));
  c = mix(c, vec3(1.0, 0.97, 0.9), 0.6 * line);
  c *= 1.0 - 0.4 * smoothstep(0.8, 1.5, r);
`);

  // Look 2: neon colour melting and flowing.
  const LIQUID = shared(`  float tm = 0.3 * t;
  vec2 p = uv * 3.2;
${unroll(1, 5, (i) => `  p.x += ${f(0.6 / i)} * sin(${f(i)} * p.y + tm + ${f(0.3 * i)});
  p.y += ${f(0.6 / i)} * sin(${f(i)} * p.x + 1.13 * tm + ${f(+(0.3 * (i + 7)).toFixed(4))});
`)}  float s = sin(1.4 * p.x + 1.2 * p.y);
  float h = 0.12 * (p.x + p.y) + 0.12 * tm;
  vec3 c = pal(h) * mix(0.3, 1.0, smoothstep(-0.6, 0.8, s));
  c += pal(h + 0.5) * 0.55 * (1.0 - smoothstep(0.0, 0.10, abs(s)));
`);

  // Look 3: down a round tunnel of neon rings, streaks rushing past at its walls.
  const WARP = own(`  uv += 0.05 * vec2(sin(0.23 * t), cos(0.19 * t));
  float r = max(length(uv), 0.02);
  float ang = atan(uv.y, uv.x);
  float depth = 1.0 / r;
  float ph = 0.8 * depth + 0.35 * t;
  float ring = 1.0 - smoothstep(0.0, 0.22, abs(fract(ph) - 0.5));
  ring *= smoothstep(0.03, 0.12, r) * (1.0 - smoothstep(0.25, 1.0, r));
  vec3 hue = palT(0.12 * depth + 0.06 * sin(2.0 * ang) + 0.02 * t);
  vec3 c = hue * (0.13 + ring);
  float lanes = (ang + 3.1415927) * 3.8197186;
  float lane = floor(lanes);
  float lh = hash12(vec2(lane, 17.0));
  float dash = fract(0.33 * t + lh * 7.0) * 1.3;
  float along = r - 0.12 - dash;
  float streak = step(lh, 0.667) * step(0.12, r)
    * smoothstep(-0.14, 0.0, along) * (1.0 - smoothstep(0.0, 0.015, along))
    * (1.0 - smoothstep(0.05, 0.3, abs(fract(lanes) - 0.5)));
  c += mix(vec3(1.0), palT(lh), 0.5) * 0.42 * streak;
  c *= smoothstep(0.02, 0.07, length(uv));
  c += palT(0.05 * t) * 0.32 * exp(-7.0 * r);
`);

  // Look 4: a slow cosmic cloud over deep space, with a scatter of twinkling stars.
  const NEBULA = own(`  vec2 p = uv * 2.2 + vec2(0.020, 0.012) * t;
  mat2 m = mat2(1.6, -1.2, 1.2, 1.6);
  vec2 q = vec2(0.0);
  vec2 pp = p;
${unroll(0, 2, (i) => `  q += ${f(0.5 / 2 ** i)} * vnoise2(pp);
  pp = m * pp + vec2(5.2, 1.3);
`)}  q /= 0.875;
  vec2 wp = p + 1.7 * q;
  float dens = 0.0;
${unroll(0, 3, (i) => `  dens += ${f(0.5 / 2 ** i)} * vnoise(wp);
  wp = m * wp + vec2(5.2, 1.3);
`)}  dens /= 0.9375;
  vec3 c = mix(vec3(0.32, 0.18, 0.85), vec3(0.10, 0.80, 0.80), smoothstep(0.25, 0.75, q.y));
  c = mix(c, vec3(1.0, 0.42, 0.68), smoothstep(0.55, 0.85, dens) * (1.0 - smoothstep(0.1, 0.35, abs(q.x - 0.5))));
  c = mix(vec3(0.08, 0.03, 0.16), c, smoothstep(0.28, 0.92, dens));
  vec2 g = uv * 26.0;
  vec2 cell = floor(g);
  float sh = hash12(cell + 71.0);
  vec2 at = 0.2 + 0.6 * hash22(cell);
  float d = length(fract(g) - at);
  c += vec3(0.95, 0.92, 1.0) * step(sh, 0.1667) * exp(-d * d * 90.0) * (0.55 + 0.45 * sin(0.6 * t + 40.0 * sh));
`);

  // Look 5: six glowing ribbons, each a sum of two slow sine waves.
  const WAVES = own(`  vec3 c = vec3(0.020, 0.012, 0.050) + vec3(0.06, 0.02, 0.11) * exp(-uv.y * uv.y * 30.0);
  float y;
  float d;
${unroll(0, 5, (i) => {
    const fr = 2.2 + 0.5 * i;
    return `  y = 0.20 * sin(uv.x * ${f(fr)} + t * ${f(+(0.19 + 0.035 * i).toFixed(4))} + ${f(+(1.7 * i).toFixed(4))})
    + 0.06 * sin(uv.x * ${f(+(fr * 2.3).toFixed(4))} - t * ${f(+(0.15 + 0.025 * i).toFixed(4))} + ${f(+(0.9 * i).toFixed(4))})
    + ${f(+((i - 2.5) * 0.075).toFixed(4))};
  d = abs(uv.y - y);
  c += palT(${f(+(0.15 * i).toFixed(4))} + 0.08 * uv.x + 0.015 * t)
    * (0.9 * (1.0 - smoothstep(0.004, 0.0104, d)) + 0.13 / (1.0 + 600.0 * d * d));
`;
  })}  c *= 1.0 - 0.3 * smoothstep(0.55, 0.9, abs(uv.x));
`);

  // Look 6: nine soft beams fanning up from below the stage through a faint haze.
  const LASER = own(`  vec3 c = vec3(0.045, 0.028, 0.075)
    + vec3(0.09, 0.05, 0.14) * (0.55 + 0.45 * sin(3.0 * uv.x + 0.07 * t) * sin(2.3 * uv.y - 0.05 * t));
  vec2 o = uv - vec2(0.0, -0.62);
  float dist = length(o);
  float ang = atan(o.x, o.y);
  float fall = exp(-0.9 * dist) * smoothstep(0.0, 0.08, dist);
  float da;
${unroll(0, 8, (i) => `  da = ang - ${f(+((i - 4) * 0.23).toFixed(4))} - 0.16 * sin(0.13 * t + ${f(+(1.3 * i).toFixed(4))});
  c += pal(${f(+(0.11 * i).toFixed(4))} + 0.012 * t) * exp(-700.0 * da * da) * fall;
`)}`);

  // Look 7: a synthwave sunset over a glowing grid floor gliding toward the viewer.
  const HORIZON = own(`  float hy = -0.04;
  float px = 1.0 / min(u_res.x, u_res.y);
  vec3 c;
  if (uv.y >= hy) {
    c = mix(vec3(0.62, 0.16, 0.45), vec3(0.05, 0.02, 0.14), clamp((uv.y - hy) / 0.5, 0.0, 1.0));
    vec2 sp = uv - vec2(0.0, hy + 0.17);
    float sd = length(sp);
    vec3 sun = mix(vec3(1.0, 0.30, 0.58), vec3(1.0, 0.86, 0.38), clamp(sp.y / 0.42 + 0.5, 0.0, 1.0));
    float below = max(-sp.y, 0.0) / 0.21;
    float cut = sp.y >= 0.0 ? 1.0 : smoothstep(-0.15, 0.15, sin(64.0 * -sp.y + 0.5 * t) + 1.0 - 2.2 * below);
    c += vec3(1.0, 0.3, 0.58) * 0.35 * exp(-7.0 * max(sd - 0.21, 0.0));
    c = mix(c, sun, (1.0 - smoothstep(0.21 - px, 0.21 + px, sd)) * cut);
  } else {
    float dy = hy - uv.y;
    float z = 0.5 / dy + 0.12 * t;
    float xs = 2.3 * uv.x / dy;
    float gapZ = dy * dy / (0.5 * px);
    float gapX = dy / (2.3 * px);
    float lz = (0.5 - abs(fract(z) - 0.5)) * gapZ;
    float lx = (0.5 - abs(fract(xs) - 0.5)) * gapX;
    float lines = max((1.0 - smoothstep(0.6, 1.6, lz)) * smoothstep(2.5, 4.0, gapZ),
                      (1.0 - smoothstep(0.6, 1.6, lx)) * smoothstep(2.5, 4.0, gapX));
    vec3 ink = mix(vec3(0.25, 0.85, 1.0), vec3(1.0, 0.3, 0.85), clamp(dy * 2.2, 0.0, 1.0));
    c = vec3(0.06, 0.02, 0.10) + ink * lines + vec3(1.0, 0.3, 0.6) * 0.35 * exp(-dy * 30.0);
  }
`);

  // Look 8: curtains of green and violet light rippling over a night sky.
  const AURORA = own(`  vec3 c = mix(vec3(0.015, 0.03, 0.08), vec3(0.04, 0.015, 0.12), clamp(uv.y + 0.5, 0.0, 1.0));
  vec2 g = uv * 30.0;
  vec2 cell = floor(g);
  float sh = hash12(cell + 13.0);
  float d = length(fract(g) - 0.2 - 0.6 * hash22(cell));
  c += vec3(0.85, 0.9, 1.0) * step(sh, 0.143) * smoothstep(0.05, 0.25, uv.y)
    * exp(-d * d * 70.0) * (0.5 + 0.4 * sin(0.35 * t + 30.0 * sh));
  float xp;
  float h;
${unroll(0, 3, (i) => `  xp = uv.x * ${f(1.2 + 0.25 * i)} + ${f(+(1.9 * i).toFixed(4))};
  h = uv.y - (${f(+(-0.12 + 0.07 * i).toFixed(4))} + 0.18 * sin(2.1 * xp + t * ${f(+(0.11 + 0.02 * i).toFixed(4))})
    + 0.09 * sin(4.7 * xp - t * ${f(+(0.08 + 0.015 * i).toFixed(4))} + ${f(i)}));
  c += mix(vec3(0.12, 1.0, 0.52), vec3(0.62, 0.32, 1.0), 0.5 + 0.5 * sin(0.9 * xp + 0.04 * t + ${f(i)}))
    * smoothstep(-0.012, 0.006, h) * exp(-${f(2.4 + i)} * max(h, 0.0))
    * (0.86 + 0.14 * sin(17.0 * xp + 0.8 * sin(0.21 * t + 2.0 * xp))) * 0.6;
`)}`);

  // Look 9: the party lights out of focus: soft discs of colour at two depths, rising slowly.
  const BOKEH = own(`  vec3 c = mix(vec3(0.03, 0.015, 0.06), vec3(0.08, 0.03, 0.10), clamp(uv.y + 0.5, 0.0, 1.0));
  vec2 g = uv * 4.0 - vec2(0.0, 0.12 * t);
  vec2 cell = floor(g);
  float h = hash12(cell + 3.0);
  float rad = 0.14 + 0.08 * fract(h * 7.0);
  c += step(h, 0.5) * 0.65 * disc(length(fract(g) - rad - (1.0 - 2.0 * rad) * hash22(cell)), rad, h);
  g = uv * 3.0 - vec2(0.0, 0.09 * t);
  vec2 base = floor(g - 0.5);
  vec2 n;
${unroll(0, 3, (i) => `  n = base + vec2(${f(i % 2)}, ${f(Math.floor(i / 2))});
  h = hash12(n + 41.0);
  rad = 0.22 + 0.28 * fract(h * 5.0);
  c += step(h, 0.6) * disc(length(g - n - hash22(n + 9.0)), rad, h);
`)}`, `vec3 disc(float d, float r, float h) {
  float body = 0.38 * (1.0 - smoothstep(0.9 * r, r, d));
  float ring = 0.12 * exp(-pow((d - 0.82 * r) / (0.06 * r), 2.0));
  float halo = 0.10 * (1.0 - smoothstep(r, 1.5 * r, d)) * step(0.9 * r, d);
  return mix(palT(0.92 + 0.63 * fract(h * 13.0)), vec3(1.0), 0.2) * (body + ring + halo);
}
`);

  const LOOKS = [PRISM, KALEIDO, LIQUID, WARP, NEBULA, WAVES, LASER, HORIZON, AURORA, BOKEH];

  V.Shaders = {
    vertex: VERTEX,
    looks: LOOKS,
    // A look number outside 0..9 or not whole draws the prism.
    fragment: (look) => (Number.isInteger(look) && look >= 0 && look < LOOKS.length ? LOOKS[look] : PRISM),
  };
})(typeof window !== 'undefined' ? window : globalThis);
