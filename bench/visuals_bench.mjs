// Each visuals look's frame time under SwiftShader (the software renderer CI and GPU-less PCs
// use), at the drawing buffer's largest size, and its cost relative to the prism: this PC's own
// looks should cost at most about twice the prism. Run: node bench/visuals_bench.mjs [frames, default 40]
// (needs scripts/setup.sh: Chromium and the page tests' playwright-core).

import { serve } from '../tests/web/harness.mjs';
import { launchGL } from '../tests/web/visuals/visuals_gl.mjs';

const frames = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 40;

const server = await serve();
const browser = await launchGL();
try {
  const page = await browser.newPage();
  await page.goto(server.url + '/index.html');
  const rows = await page.evaluate((frames) => {
    const V = window.BroxVisuals;
    const canvas = document.createElement('canvas');
    [canvas.width, canvas.height] = V.bufferSize(1920, 1080, 1);
    const gl = canvas.getContext('webgl', { alpha: false, antialias: false });
    const shader = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      return s;
    };
    const vs = shader(gl.VERTEX_SHADER, V.Shaders.vertex);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const px = new Uint8Array(4);
    return V.Shaders.looks.map((text, look) => {
      const prog = gl.createProgram();
      gl.attachShader(prog, vs);
      gl.attachShader(prog, shader(gl.FRAGMENT_SHADER, text));
      gl.linkProgram(prog);
      gl.useProgram(prog);
      const a = gl.getAttribLocation(prog, 'a');
      gl.enableVertexAttribArray(a);
      gl.vertexAttribPointer(a, 2, gl.FLOAT, false, 0, 0);
      gl.uniform2f(gl.getUniformLocation(prog, 'u_res'), canvas.width, canvas.height);
      gl.uniform1f(gl.getUniformLocation(prog, 'u_fade'), 1);
      gl.viewport(0, 0, canvas.width, canvas.height);
      const draw = (i) => {
        gl.uniform1f(gl.getUniformLocation(prog, 'u_time'), 100 + i * 0.0167);
        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px); // waits for the frame
      };
      for (let i = 0; i < 3; i++) draw(i);
      const t0 = performance.now();
      for (let i = 0; i < frames; i++) draw(i);
      return { look, name: V.lookName(look), ms: (performance.now() - t0) / frames };
    });
  }, frames);
  const prism = rows[0].ms;
  console.log(`visuals frame time under SwiftShader, ${frames} frames at 900×506 each`);
  for (const r of rows) {
    const note = r.look >= 3 && r.ms / prism > 2.2 ? '  ← above about twice the prism' : '';
    console.log(`${String(r.look).padStart(2)} ${r.name.padEnd(22)} ${r.ms.toFixed(2).padStart(7)} ms  ×${(r.ms / prism).toFixed(2)}${note}`);
  }
} finally {
  await browser.close();
  await server.close();
}
