#!/usr/bin/env node
'use strict';
// Measures what one call of sealAtRest and openAtRest costs from Node, at
// 64 B and 1 MiB, in both forms (the one that returns a new Uint8Array and
// the one that writes into the caller's, sealAtRestInto and openAtRestInto),
// and one of sealFile and openFile on a file of 64 MiB, beside the same C
// call measured in the same process (c_calls.node, a benchmark addon over
// the same library), and checks the package's targets:
//
//   64 B    the returning form at most 0.5 us over the C call, the
//           caller-buffer form at most 0.3 us over it;
//   1 MiB   the caller-buffer form at least 0.95 of the C call's throughput,
//           the returning form at least 0.9; the files at least 0.9.
//
// Exits with 1 when one is missed, and says why, measured: beside the forms
// it times a bare `new Uint8Array(n)` of the output's size made in
// JavaScript (what the returning form adds to the caller-buffer form), and
// gives the minor page faults and the system time of each call; when the
// returning form misses at 1 MiB it runs that case again in a child process
// with glibc's heap kept (GLIBC_TUNABLES), to show what returning the heap
// to the kernel costs.
//
// Each figure is the median, over --repeat rounds, of a run's time per call
// (a run takes at least 0.1 s); in each round the C call and every form run
// one after the other. --clock cpu (the default) counts the process's CPU
// time, user and system, of all its threads (the collector's among them):
// what a call costs the machine, and steadier than wall time on a busy one.
// With --c-results, the C++ benchmark's JSON output (make bench writes
// build/bench.json), its figure for the C call is shown too.
//
//   NODE_PATH=build-release/node/staged node node/bench/per_call.js \
//     --c-calls build-release/node/bench/c_calls.node [--c-results build/bench.json] \
//     [--clock cpu|wall] [--repeat 11]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const kestrom = require('kestrom');

const { values: options } = parseArgs({
  options: {
    'c-calls': { type: 'string' },
    'c-results': { type: 'string' },
    repeat: { type: 'string', default: '11' },
    clock: { type: 'string', default: 'cpu' },
    // For the child run: only the cases of this size, as JSON.
    'only-size': { type: 'string' },
  },
});
if (options['c-calls'] === undefined) {
  console.error('per_call.js: --c-calls PATH/TO/c_calls.node is needed');
  process.exit(2);
}
if (options.clock !== 'cpu' && options.clock !== 'wall') {
  console.error('per_call.js: --clock is cpu or wall');
  process.exit(2);
}
const cCalls = require(path.resolve(options['c-calls']));
const repeat = Number(options.repeat);

const KEY = Uint8Array.from({ length: kestrom.KEY_SIZE }, (_, i) => i);
const LABEL = 'app/notes-at-rest/v1';
const LABEL_BYTES = new TextEncoder().encode(LABEL);
const SIZES = [
  ['64 B', 64],
  ['1 MiB', 1 << 20],
];
const TARGETS = {
  returning: { maxAdded: 0.5e-6, minRatio: 0.9 },
  'caller buffer': { maxAdded: 0.3e-6, minRatio: 0.95 },
};
const MIN_FILE_RATIO = 0.9;
// glibc's heap kept for the child run: trimmed only past 256 MiB free at
// its top, and blocks up to 32 MiB from the heap rather than mmap.
const KEEP_HEAP = 'glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432';

// What each call gives is kept here, so that no allocation is optimised away.
let sink = null;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** The clock: seconds of CPU time of the process, or of wall time. */
const now =
  options.clock === 'cpu'
    ? () => {
        const { user, system } = process.cpuUsage();
        return (user + system) / 1e6;
      }
    : () => Number(process.hrtime.bigint()) / 1e9;

/** What a run of `count` calls took: seconds, system seconds, minor page faults. */
function measure(run, count) {
  const usage = process.resourceUsage();
  const start = now();
  run(count);
  const seconds = now() - start;
  const after = process.resourceUsage();
  return {
    seconds,
    system: (after.systemCPUTime - usage.systemCPUTime) / 1e6,
    faults: after.minorPageFault - usage.minorPageFault,
  };
}

/** The number of calls that a run of at least 0.1 s needs. */
function calibrate(run) {
  let count = 1;
  while (measure(run, count).seconds < 0.1) count *= 2;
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

/** Each operation at each size: the C call and the package's two forms, and the bare allocation. */
function cases() {
  const measured = [];
  for (const [sizeName, size] of SIZES) {
    if (options['only-size'] !== undefined && options['only-size'] !== sizeName) continue;
    const plaintext = new Uint8Array(size).fill(0x5a);
    const envelope = kestrom.sealAtRest(KEY, LABEL, plaintext);
    const sealed = new Uint8Array(envelope.length);
    const opened = new Uint8Array(size);
    const loop = (call) => (count) => {
      for (let i = 0; i < count; ++i) sink = call();
    };
    measured.push({
      name: 'sealAtRest',
      cName: 'seal_at_rest',
      sizeName,
      size,
      outputSize: envelope.length,
      c: (count) => cCalls.sealAtRest(KEY, LABEL_BYTES, plaintext, count),
      forms: {
        returning: loop(() => kestrom.sealAtRest(KEY, LABEL, plaintext)),
        'caller buffer': loop(() => kestrom.sealAtRestInto(KEY, LABEL, plaintext, sealed)),
      },
      alloc: loop(() => new Uint8Array(new ArrayBuffer(envelope.length))),
    });
    measured.push({
      name: 'openAtRest',
      cName: 'open_at_rest',
      sizeName,
      size,
      outputSize: size,
      c: (count) => cCalls.openAtRest(KEY, LABEL_BYTES, envelope, count),
      forms: {
        returning: loop(() => kestrom.openAtRest(KEY, LABEL, envelope)),
        'caller buffer': loop(() => kestrom.openAtRestInto(KEY, LABEL, envelope, opened)),
      },
      alloc: loop(() => new Uint8Array(new ArrayBuffer(size))),
    });
  }
  return measured;
}

/** The medians of every form of `c`, the C call and the bare allocation, over alternating rounds. */
function run(c) {
  const runners = { C: c.c, ...c.forms, alloc: c.alloc };
  const counts = {};
  const rounds = {};
  for (const [name, runner] of Object.entries(runners)) {
    counts[name] = calibrate(runner);
    rounds[name] = [];
  }
  for (let round = 0; round < repeat; ++round) {
    for (const [name, runner] of Object.entries(runners)) rounds[name].push(measure(runner, counts[name]));
  }
  const result = {};
  for (const name of Object.keys(runners)) {
    const per = (field) => median(rounds[name].map((r) => r[field] / counts[name]));
    const times = rounds[name].map((r) => r.seconds / counts[name]);
    result[name] = {
      seconds: per('seconds'),
      system: per('system'),
      faults: per('faults'),
      fastest: Math.min(...times),
      slowest: Math.max(...times),
    };
  }
  return result;
}

const us = (seconds) => `${(seconds * 1e6).toFixed(2)} us`;

function main() {
  const cpp = cppFigures(options['c-results']);
  console.log(
    `kestrom ${kestrom.version()}, Node ${process.versions.node} (Node-API ${process.versions.napi}); ` +
      `${options.clock === 'cpu' ? 'CPU time of the process' : 'wall time'}, median of ${repeat} alternating rounds`,
  );
  console.log(
    `${'operation'.padEnd(11)} ${'size'.padStart(6)} ${'form'.padEnd(14)} ${'per call'.padStart(11)} ${'C call'.padStart(11)}` +
      ` ${'adds'.padStart(10)} ${'ratio'.padStart(6)} ${'system'.padStart(10)} ${'faults'.padStart(7)} ${'C++ bench'.padStart(10)}  target`,
  );
  let missed = 0;
  const why = [];
  for (const c of cases()) {
    const figures = run(c);
    const cSeconds = figures.C.seconds;
    const fromCpp = cpp.get(`${c.cName} ${c.sizeName}`);
    const large = c.size >= 1 << 20;
    for (const form of Object.keys(c.forms)) {
      const f = figures[form];
      const added = f.seconds - cSeconds;
      const ratio = cSeconds / f.seconds;
      const target = TARGETS[form];
      const met = large ? ratio >= target.minRatio : added <= target.maxAdded;
      if (!met) missed += 1;
      const goal = large ? `throughput >= ${target.minRatio} of C` : `adds <= ${target.maxAdded * 1e6} us`;
      console.log(
        `${c.name.padEnd(11)} ${c.sizeName.padStart(6)} ${form.padEnd(14)} ${us(f.seconds).padStart(11)} ${us(cSeconds).padStart(11)}` +
          ` ${us(added).padStart(10)} ${ratio.toFixed(3).padStart(6)} ${us(f.system).padStart(10)} ${f.faults.toFixed(1).padStart(7)}` +
          ` ${fromCpp === undefined ? ''.padStart(10) : us(fromCpp).padStart(10)}  ${goal}: ${met ? 'met' : 'MISSED'}`,
      );
      if (!met && form === 'returning') {
        const more = large
          ? `${f.faults.toFixed(0)} page faults and ${us(f.system)} of system time a call against the C call's ` +
            `${figures.C.faults.toFixed(1)} and ${us(figures.C.system)}: each output is fresh memory, which glibc takes ` +
            'from the kernel and, once the collector frees a batch of outputs, gives back (heap trim), so the cipher ' +
            'writes into pages that fault in'
          : 'V8 allocates its ArrayBuffer and backing store (malloc) and the collector frees them on another thread';
        why.push(
          `${c.name} ${c.sizeName}, returning form: a bare new Uint8Array(new ArrayBuffer(${c.outputSize})) made in JavaScript costs ` +
            `${us(figures.alloc.seconds)} here, and the returning form is the caller-buffer form (` +
            `${us(figures['caller buffer'].seconds)}) plus one such array (${us(f.seconds)}); ${more}.`,
        );
      } else if (!met) {
        why.push(
          `${c.name} ${c.sizeName}, caller-buffer form: it allocates nothing (${f.faults.toFixed(1)} page faults a call); ` +
            'what it adds is the Node-API call and the reading of its arguments, and the spread between rounds on this ' +
            `machine: its rounds took ${us(f.fastest)} to ${us(f.slowest)}, the C call's ${us(figures.C.fastest)} to ${us(figures.C.slowest)}.`,
        );
      }
    }
  }
  return { missed, why };
}

/** The child run: the 1 MiB returning forms with glibc's heap kept, as JSON. */
function keptHeapFigures() {
  const child = spawnSync(
    process.execPath,
    [__filename, '--c-calls', options['c-calls'], '--repeat', String(repeat), '--clock', options.clock, '--only-size', '1 MiB'],
    { env: { ...process.env, GLIBC_TUNABLES: KEEP_HEAP }, encoding: 'utf8' },
  );
  if (child.status !== 0 && child.stdout === '') return null;
  const lines = child.stdout.split('\n').filter((line) => line.startsWith('{'));
  return lines.map((line) => JSON.parse(line));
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
      const met = ratio >= MIN_FILE_RATIO;
      if (!met) missed += 1;
      const ms = (seconds) => `${(seconds * 1e3).toFixed(2)} ms`.padStart(11);
      console.log(
        `${name.padEnd(11)} ${'64 MiB'.padStart(6)} ${ms(median(jsRuns))} ${ms(median(cRuns))}` +
          ` ${ms(median(jsRuns) - median(cRuns))} ${ratio.toFixed(3).padStart(7)} ${''.padStart(11)}` +
          `  throughput >= ${MIN_FILE_RATIO} of C: ${met ? 'met' : 'MISSED'}`,
      );
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return missed;
}

(async () => {
  if (options['only-size'] !== undefined) {
    // The child: each 1 MiB case's forms against the C call, a JSON line each.
    for (const c of cases()) {
      const figures = run(c);
      const ratio = figures.C.seconds / figures.returning.seconds;
      console.log(JSON.stringify({ name: c.name, sizeName: c.sizeName, ratio, faults: figures.returning.faults, system: figures.returning.system }));
    }
    return;
  }
  const { missed, why } = main();
  if (why.some((line) => line.includes('1 MiB, returning'))) {
    for (const f of keptHeapFigures() ?? []) {
      why.push(
        `${f.name} ${f.sizeName}, returning form, in a child process with GLIBC_TUNABLES=${KEEP_HEAP} (the heap kept): ` +
          `throughput ${f.ratio.toFixed(3)} of C, ${f.faults.toFixed(1)} page faults and ${us(f.system)} of system time a call.`,
      );
    }
  }
  for (const line of why) console.log(`why: ${line}`);
  const missedFiles = await files();
  process.exitCode = missed === 0 && missedFiles === 0 ? 0 : 1;
})();
