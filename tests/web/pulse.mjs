// A PulseAudio server of a test's own whose null sinks run at 50 kHz (their clock keeps time there;
// 44.1 and 48 kHz ones run fast), with recordings of their monitors. Used by the suites and the
// benchmark that read the console's sound off a real sound server.

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const RATE = 50000;

// Starts the server with a null sink of each name (the first is the default); a sink's device
// description is its name with a capital, as an output list shows it.
export function startPulse(sinks = ['room']) {
  const dir = mkdtempSync(join(tmpdir(), 'djsound-'));
  for (const sub of ['home', 'config', 'runtime', 'config/pulse']) mkdirSync(join(dir, sub), { mode: 0o700 });
  writeFileSync(join(dir, 'config/pulse/daemon.conf'), `default-sample-rate = ${RATE}\ndefault-sample-format = float32le\n`);
  const env = {
    HOME: join(dir, 'home'), XDG_CONFIG_HOME: join(dir, 'config'), XDG_RUNTIME_DIR: join(dir, 'runtime'),
    PULSE_SERVER: 'unix:' + join(dir, 'native'),
  };
  const named = (s) => s[0].toUpperCase() + s.slice(1);
  const server = spawn('pulseaudio', ['-n', '--daemonize=no', '--system=false', '--exit-idle-time=-1',
    '--disallow-exit', '--use-pid-file=no', '--log-target=file:' + join(dir, 'pulse.log'),
    '--load=module-native-protocol-unix socket=' + join(dir, 'native') + ' auth-anonymous=1',
    ...sinks.map((s) => `--load=module-null-sink sink_name=${s} rate=${RATE} sink_properties=device.description=${named(s)}`)],
  // The server reads its daemon.conf from PULSE_CONFIG: without it the clients open at 44.1 kHz
  // and are resampled into the sink, and their timestamps jump.
  { env: { ...process.env, ...env, PULSE_CONFIG: join(dir, 'config/pulse/daemon.conf') }, stdio: 'ignore' });
  for (let i = 0; i < 200; i++) {
    if (spawnSync('pactl', ['info'], { env: { ...process.env, ...env } }).status === 0) break;
    spawnSync('sleep', ['0.05']);
  }
  return {
    dir,
    env,
    stop() {
      server.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Records a sink's monitor until the returned stop() resolves with the samples (mono).
export function record(pulse, sink) {
  const file = join(pulse.dir, sink + '-' + Date.now() + '.raw');
  const rec = spawn('parecord', ['--raw', '--format=float32le', '--rate=' + RATE, '--channels=1', '--latency-msec=5',
    '-d', sink + '.monitor', file], { env: { ...process.env, ...pulse.env }, stdio: 'ignore' });
  return () => new Promise((ok) => {
    rec.on('exit', () => {
      const b = readFileSync(file);
      ok(new Float32Array(b.buffer, b.byteOffset, Math.floor(b.length / 4)));
    });
    rec.kill('SIGINT');
  });
}

// Silence played into a sink at a low latency until the child is killed: the monitor of a sink
// that nothing plays into that way when its recorder connects hands it its sound in blocks of
// seconds, or nothing before the recorder stops.
export const playSilence = (pulse, sink) => spawn('pacat', ['--raw', '--format=float32le', '--rate=' + RATE, '--channels=2',
  '--latency-msec=5', '-d', sink, '/dev/zero'], { env: { ...process.env, ...pulse.env }, stdio: 'ignore' });

// Records a sink's monitor as record does, read in 0.5 ms fragments as they come, so that every
// sample is placed on this process's clock too: no fragment reaches the reader before it was
// played, so the earliest arrival less its samples' span gives the instant of the first sample.
// stop() resolves with { x (mono samples), zero (performance.now() of sample 0, in ms) }.
export function recordTimed(pulse, sink) {
  const rec = spawn('parec', ['--raw', '--format=float32le', '--rate=' + RATE, '--channels=1', '--latency=100',
    '-d', sink + '.monitor'], { env: { ...process.env, ...pulse.env }, stdio: ['ignore', 'pipe', 'ignore'] });
  const parts = [];
  let bytes = 0;
  let zero = Infinity;
  rec.stdout.on('data', (b) => {
    const t = performance.now();
    parts.push(b);
    bytes += b.length;
    zero = Math.min(zero, t - (bytes / 4 / RATE) * 1000);
  });
  return () => new Promise((ok) => {
    rec.on('exit', () => {
      const b = Buffer.concat(parts);
      ok({ x: new Float32Array(b.buffer, b.byteOffset, Math.floor(b.length / 4)), zero });
    });
    rec.kill('SIGINT');
  });
}

// Each 3 ms click's onset on a recording x (ms from its first sample) and its zero crossings over
// those 3 ms, which tell its tone (about 6 a kHz). The next click is looked for skipMs on.
export function clickOnsets(x, skipMs) {
  const out = [];
  const n = Math.round(0.003 * RATE);
  for (let i = 1; i < x.length; i++) {
    if (Math.abs(x[i]) < 0.05) continue;
    let crossings = 0;
    for (let j = i + 1; j < i + n && j < x.length; j++) if ((x[j - 1] < 0) !== (x[j] < 0)) crossings++;
    out.push({ t: (i * 1000) / RATE, crossings });
    i += Math.round((skipMs / 1000) * RATE);
  }
  return out;
}
