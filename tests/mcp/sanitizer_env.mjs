// What a sanitizer run (scripts/sanitize.sh) gives the servers and shells a
// test starts: the checkers' options, their report path among them, the
// interpreter's allocator setting, and the preload of an instrumented Python
// process. Node itself runs without that preload, which the run hands over
// as ORVANTA_SANITIZER_PRELOAD. The SDK's transport gives a server only the
// variables it is handed, with a few of its own (PATH, HOME and the like), so
// every server is handed these too. Outside such a run the object is empty.
const options = ["ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PYTHONMALLOC"];

export function sanitizerEnv() {
  const env = Object.fromEntries(options.filter((name) => process.env[name] !== undefined)
    .map((name) => [name, process.env[name]]));
  if (process.env.ORVANTA_SANITIZER_PRELOAD !== undefined) env.LD_PRELOAD = process.env.ORVANTA_SANITIZER_PRELOAD;
  return env;
}

// How many times longer a bound against a hung test lasts in such a run,
// whose instrumented servers are that much slower.
export const slowdown = process.env.ORVANTA_SANITIZER_PRELOAD !== undefined ? 10 : 1;
