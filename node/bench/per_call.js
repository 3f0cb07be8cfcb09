#!/usr/bin/env node
'use strict';
// Measures what one call of sealAtRest and openAtRest costs from Node, at
// 64 B and 1 MiB, and one of sealFile and openFile on a file of 64 MiB,
// beside the same C call measured in the same process (c_calls.node, a
// benchmark addon over the same library), and checks the package's targets:
// at most 0.5 us over the C call at 64 B, and at least 0.9 of the C call's
// throughput at 1 MiB and for the files. Exits with 1 when one is missed.
//
// Each figure is the median, over --repeat runs of at least 0.1 s each, of
// a run's time per call; the package's runs and the C calls' alternate. With
// --c-results, the C++ benchmark's JSON output (make bench writes
// build/bench.json), its figure for the C call is shown too.
//
//   NODE_PATH=build-release/node/staged node node/bench/per_call.js \
//     --c-calls build-release/node/bench/c_calls.node [--c-results build/bench.json]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const kestrom = require('kestrom');

const { values: options } = parseArgs({
  options: {
    'c-calls': { type: 'string' },
    'c-results': { type: 'string' },
    repeat: { type: 'string', default: '9' },
  },
});
if (options['c-calls'] === undefined) {
  console.error('per_call.js: --c-calls PATH/TO/c_calls.node is needed');
  process.exit(2);
}
const cCalls = require(require('node:path').resolve(options['c-calls']));
const repeat = Number(options.repeat);

const KEY = Uint8Array.from({length: kestrom.KEY_SIZE}, (_, i) => i);
const LABEL = 'app/notes-at-rest/v1';
const LABEL_BYTES = new TextEncoder().encode(LABEL);
const SIZES = [
  ['64 B', 64],
  ['1 MiB', 1 << 20],
];
const MAX_ADDED_SECONDS = 0.5e-6;
const MIN_THROUGHPUT_RATIO = 0.9;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** Seconds that `count` calls of `call` take. */
function timeJs(call, count) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) call();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

/** The number of calls that a run of at least 0.1 s needs. */
function calibrate(run) {
  let count = 1;
  while (run(count) < 0.1) count *= 2;
  return count;
}

/** The C++ benchmark's median seconds of each C call, by (operation, size name). */
function cppFigures(file) {
  if (file === undefined || !fs.existsSync(file)) return new Map();
  const units = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 };
  const figures = new Map();
  // Google Benchmark writes NaN and Infinity, which JSON has not, for the
  // rates of some aggregates: read as null.
  const text = fs.readFileSync(file, 'utf8').replace(/-?\b(?:NaN|Infinity)\b/g, 'null');
  for (const run of JSON.parse(text).benchmarks) {
    for (const [sizeName, size] of SIZES) {
      for (const operation of ['seal_at_rest', 'open_at_rest']) {
        if (run.name === `c/${operation}/${size}_median` || run.name === `c/${operation}/${size}`) {
          figures.set(`${operation} ${sizeName}`, run.real_time * units[run.time_unit]);
        }
      }
    }
  }
  return figures;
}

function cases() {
  const measured = [];
  for (const [sizeName, size] of SIZES) {
    const plaintext = new Uint8Array(size);
    const envelope = kestrom.sealAtRest(KEY, LABEL, plaintext);
    measured.push({
      name: 'sealAtRest',
      cName: 'seal_at_rest',
      sizeName,
      size,
      js: () => kestrom.sealAtRest(KEY, LABEL, plaintext),
      c: (count) => cCalls.sealAtRest(KEY, LABEL_BYTES, plaintext, count),
    });
    measured.push({
      name: 'openAtRest',
      cName: 'open_at_rest',
      sizeName,
      size,
      js: () => kestrom.openAtRest(KEY, LABEL, envelope),
      c: (count) => cCalls.openAtRest(KEY, LABEL_BYTES, envelope, count),
    });
  }
  return measured;
}

function main() {
  const cpp = cppFigures(options['c-results']);
  console.log(`kestrom ${kestrom.version()}, Node ${process.versions.node} (Node-API ${process.versions.napi}); median of ${repeat} runs each`);
  console.log(
    `${'operation'.padEnd(11)} ${'size'.padStart(6)} ${'Node call'.padStart(11)} ${'C call'.padStart(11)}` +
      ` ${'Node adds'.padStart(11)} ${'ratio'.padStart(7)} ${'C++ bench'.padStart(11)}  target`,
  );
  let missed = 0;
  for (const c of cases()) {
    const jsCount = calibrate((count) => timeJs(c.js, count));
    const cCount = calibrate(c.c);
    const js = [];
    const native = [];
    for (let run = 0; run < repeat; ++run) {
      native.push(c.c(cCount) / cCount);
      js.push(timeJs(c.js, jsCount) / jsCount);
    }
    const jsSeconds = median(js);
    const cSeconds = median(native);
    const added = jsSeconds - cSeconds;
    const ratio = cSeconds / jsSeconds;
    const large = c.size >= 1 << 20;
    const met = large ? ratio >= MIN_THROUGHPUT_RATIO : added <= MAX_ADDED_SECONDS;
    const target = large
      ? `throughput >= ${MIN_THROUGHPUT_RATIO} of C: ${met ? 'met' : 'MISSED'}`
      : `adds <= ${MAX_ADDED_SECONDS * 1e6} us: ${met ? 'met' : 'MISSED'}`;
    if (!met) missed += 1;
    const us = (seconds) => `${(seconds * 1e6).toFixed(2)} us`.padStart(11);
    const fromCpp = cpp.get(`${c.cName} ${c.sizeName}`);
    console.log(
      `${c.name.padEnd(11)} ${c.sizeName.padStart(6)} ${us(jsSeconds)} ${us(cSeconds)} ${us(added)}` +
        ` ${ratio.toFixed(3).padStart(7)} ${fromCpp === undefined ? ''.padStart(11) : us(fromCpp)}  ${target}`,
    );
  }
  return missed;
}

/** Seconds that `count` awaited calls of `call` take. */
async function timeAsync(call, count) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) await call();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

/** sealFile and openFile of a 64 MiB file beside the C calls, on one thread per core. */
async function files() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrom-bench-'));
  let missed = 0;
  try {
    const size = 64 << 20;
    const plain = path.join(dir, 'plaintext');
    const sealed = path.join(dir, 'stream');
    const opened = path.join(dir, 'opened');
    fs.writeFileSync(plain, new Uint8Array(size).fill(0x5a));
    await kestrom.sealFile(KEY, LABEL, plain, sealed);
    const CASES = [
      ['sealFile', () => kestrom.sealFile(KEY, LABEL, plain, path.join(dir, 'sealed')), (count) => cCalls.sealFile(KEY, LABEL_BYTES, plain, path.join(dir, 'sealed'), count)],
      ['openFile', () => kestrom.openFile(KEY, LABEL, sealed, opened), (count) => cCalls.openFile(KEY, LABEL_BYTES, sealed, opened, count)],
    ];
    for (const [name, js, c] of CASES) {
      const runs = Math.max(3, Math.min(repeat, 5));
      const jsRuns = [];
      const cRuns = [];
      for (let run = 0; run < runs; ++run) {
        cRuns.push(c(1));
        jsRuns.push(await timeAsync(js, 1));
      }
      const ratio = median(cRuns) / median(jsRuns);
      const met = ratio >= MIN_THROUGHPUT_RATIO;
      if (!met) missed += 1;
      const ms = (seconds) => `${(seconds * 1e3).toFixed(2)} ms`.padStart(11);
      console.log(
        `${name.padEnd(11)} ${'64 MiB'.padStart(6)} ${ms(median(jsRuns))} ${ms(median(cRuns))}` +
          ` ${ms(median(jsRuns) - median(cRuns))} ${ratio.toFixed(3).padStart(7)} ${''.padStart(11)}` +
          `  throughput >= ${MIN_THROUGHPUT_RATIO} of C: ${met ? 'met' : 'MISSED'}`,
      );
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return missed;
}

(async () => {
  const missed = main();
  const missedFiles = await files();
  process.exitCode = missed === 0 && missedFiles === 0 ? 0 : 1;
})();
