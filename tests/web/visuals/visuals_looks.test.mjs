// The ten looks: each passes the reference compiler as GLSL ES 1.00 and draws a frame under
// SwiftShader with no GL error and something on screen. Pictures are left for people to look at.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { outputDir } from '../harness.mjs';
import { loadVisuals } from './visuals_load.mjs';
import { glSuite } from './visuals_gl.mjs';

const S = loadVisuals(['visuals/visuals_looks.js']).Shaders;
const gl = glSuite();

test('every look and the vertex stage pass glslangValidator as GLSL ES 1.00', () => {
  const dir = mkdtempSync(join(tmpdir(), 'visuals-glsl-'));
  const files = [['vertex.vert', S.vertex], ...S.looks.map((text, i) => [`look${i}.frag`, text])];
  assert.equal(S.looks.length, 10);
  for (const [name, text] of files) {
    const file = join(dir, name);
    writeFileSync(file, '#version 100\n' + text);
    try {
      execFileSync('glslangValidator', [file], { encoding: 'utf8' });
    } catch (e) {
      assert.fail(`${name} does not compile:\n${e.stdout || e.message}`);
    }
  }
  assert.equal(S.fragment(11), S.looks[0]);
  assert.equal(S.fragment(2.5), S.looks[0]);
  assert.equal(S.fragment(7), S.looks[7]);
});

test('every look draws a frame in SwiftShader', { timeout: 240000 }, async () => {
  const p = await gl.bare({ width: 320, height: 180, scripts: ['visuals/visuals_looks.js'] });
  const results = await p.page.evaluate(() => {
    const S = window.BroxVisuals.Shaders;
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    document.getElementById('stage').append(canvas);
    const g = canvas.getContext('webgl', { alpha: false, antialias: false, preserveDrawingBuffer: true });
    const shader = (type, text) => {
      const s = g.createShader(type);
      g.shaderSource(s, text);
      g.compileShader(s);
      if (!g.getShaderParameter(s, g.COMPILE_STATUS)) throw new Error(g.getShaderInfoLog(s));
      return s;
    };
    const vs = shader(g.VERTEX_SHADER, S.vertex);
    const buf = g.createBuffer();
    g.bindBuffer(g.ARRAY_BUFFER, buf);
    g.bufferData(g.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), g.STATIC_DRAW);
    const pixels = new Uint8Array(320 * 180 * 4);
    const out = [];
    S.looks.forEach((text, look) => {
      const prog = g.createProgram();
      g.attachShader(prog, vs);
      g.attachShader(prog, shader(g.FRAGMENT_SHADER, text));
      g.linkProgram(prog);
      if (!g.getProgramParameter(prog, g.LINK_STATUS)) throw new Error('link ' + look + g.getProgramInfoLog(prog));
      g.useProgram(prog);
      const a = g.getAttribLocation(prog, 'a');
      g.enableVertexAttribArray(a);
      g.vertexAttribPointer(a, 2, g.FLOAT, false, 0, 0);
      g.uniform2f(g.getUniformLocation(prog, 'u_res'), 320, 180);
      g.uniform1f(g.getUniformLocation(prog, 'u_time'), 941.823974609375);
      g.uniform1f(g.getUniformLocation(prog, 'u_fade'), 1);
      g.viewport(0, 0, 320, 180);
      g.drawArrays(g.TRIANGLE_STRIP, 0, 4);
      g.readPixels(0, 0, 320, 180, g.RGBA, g.UNSIGNED_BYTE, pixels);
      let lit = 0;
      let sum = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        const v = pixels[i] + pixels[i + 1] + pixels[i + 2];
        sum += v;
        if (v > 24) lit++;
      }
      out.push({ look, error: g.getError(), lit: lit / (320 * 180), mean: sum / (320 * 180 * 3), url: canvas.toDataURL() });
    });
    return out;
  });
  for (const r of results) {
    assert.equal(r.error, 0, `look ${r.look}: GL error ${r.error}`);
    assert.ok(r.lit > 0.02 && r.mean > 4, `look ${r.look} is all but black: ${JSON.stringify({ lit: r.lit, mean: r.mean })}`);
    writeFileSync(join(outputDir(), `visuals-look${r.look}.png`), Buffer.from(r.url.split(',')[1], 'base64'));
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});
