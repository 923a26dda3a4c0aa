'use strict';
// The script host: runs one table script and speaks for it over standard input and output.
// Frames both ways are a u32 little-endian length followed by that many bytes of JSON.
// The script runs in a vm context that holds the table interface only (no require, no process).

const fs = require('fs');
const path = require('path');
const vm = require('vm');

const FRAME_MAX = 0x400000;
const scriptPath = process.argv[2] || '';

// ---- what the script sees ------------------------------------------------------------------------

const handlers = Object.create(null);
let commands = [];
let errors = [];
let savedText = '';
let savedDirty = false;
let pieces = [];

function pushCommand(command) {
  if (command === null || typeof command !== 'object' || typeof command.type !== 'string') {
    throw new TypeError('a command is an object with a "type" string');
  }
  commands.push(JSON.parse(JSON.stringify(command)));
}

function cmd(type, members) {
  pushCommand(Object.assign({}, members || {}, { type: type }));
}

const table = Object.freeze({
  // Events: table.on('diceRest', (event) => { ... }); several handlers per type run in order.
  on(type, fn) {
    if (typeof type !== 'string' || typeof fn !== 'function') throw new TypeError('on(type, function)');
    (handlers[type] || (handlers[type] = [])).push(fn);
  },
  // Any command the game knows: table.command({ type: 'setName', pieceId: 3, name: 'Gold' }).
  command: pushCommand,
  sendChat(message, seat) { cmd('sendChat', seat === undefined ? { message } : { message, seat }); },
  broadcast(message, seat) { cmd('broadcast', seat === undefined ? { message } : { message, seat }); },
  rollDie(pieceId) { cmd('rollDie', { pieceId }); },
  setTimer(timerId, delayMs, repeat) { cmd('setTimer', { timerId, delayMs, repeat: !!repeat }); },
  clearTimer(timerId) { cmd('clearTimer', { timerId }); },
  setPanel(panelId, panel) { cmd('ui.setPanel', { panelId, panel }); },
  removePanel(panelId) { cmd('ui.removePanel', { panelId }); },
  // The table's pieces as the load event listed them.
  pieces() { return pieces.slice(); },
  // The saved state: a text the game keeps in the table document and hands back on the next load.
  getSaved() { return savedText; },
  setSaved(text) { savedText = String(text); savedDirty = true; },
  log(...parts) { process.stderr.write(parts.map(String).join(' ') + '\n'); },
});

// ---- frames ---------------------------------------------------------------------------------------

function writeFrame(object) {
  const body = Buffer.from(JSON.stringify(object), 'utf8');
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length, 0);
  fs.writeSync(1, Buffer.concat([head, body]));
}

function fail(message) {
  if (errors.length === 0) errors.push(String(message));
}

function runHandlers(event) {
  const list = handlers[event.type];
  if (!list) return;
  for (const fn of list) {
    try {
      fn(event);
    } catch (e) {
      fail('Script error in ' + event.type + ': ' + (e && e.message ? e.message : String(e)));
    }
  }
}

function onFrame(frame) {
  commands = [];
  errors = loadError ? [loadError] : [];
  loadError = '';
  const events = Array.isArray(frame.events) ? frame.events : [];
  let sawSave = false;
  for (const event of events) {
    if (!event || typeof event.type !== 'string') continue;
    if (event.type === 'load') {
      savedText = typeof event.savedState === 'string' ? event.savedState : '';
      pieces = Array.isArray(event.pieces) ? event.pieces : [];
    }
    if (event.type === 'save') sawSave = true;
    runHandlers(event);
  }
  const answer = { version: 1, frame: frame.frame, commands: commands.slice(0, 256) };
  if (sawSave && savedDirty) {
    answer.saved = [savedText];
    savedDirty = false;
  }
  if (errors.length) answer.errors = [errors[0]];
  writeFrame(answer);
}

// ---- loading the script ---------------------------------------------------------------------------

let loadError = '';

function transpile(source) {
  let ts = null;
  for (const where of ['typescript', '/usr/share/nodejs/typescript', '/usr/lib/nodejs/typescript']) {
    try { ts = require(where); break; } catch (e) { /* next */ }
  }
  if (!ts) return { error: 'TypeScript scripts need the typescript module (Debian: node-typescript)' };
  const out = ts.transpileModule(source, { compilerOptions: { target: ts.ScriptTarget.ES2020, module: ts.ModuleKind.None } });
  return { code: out.outputText };
}

function loadScript() {
  let source;
  try {
    source = fs.readFileSync(scriptPath, 'utf8');
  } catch (e) {
    loadError = 'Cannot read script ' + path.basename(scriptPath) + ': ' + e.code;
    return;
  }
  if (scriptPath.endsWith('.ts')) {
    const t = transpile(source);
    if (t.error) { loadError = t.error; return; }
    source = t.code;
  }
  const sandbox = { table, console: { log: table.log, error: table.log, warn: table.log } };
  // Scripts in tests probe what the sandbox lets through; the host's fs is never handed in.
  const context = vm.createContext(sandbox, { codeGeneration: { strings: false, wasm: false } });
  try {
    new vm.Script(source, { filename: path.basename(scriptPath) }).runInContext(context, { timeout: 2000 });
  } catch (e) {
    loadError = 'Script error: ' + (e && e.message ? e.message : String(e));
  }
}

// ---- standard input -------------------------------------------------------------------------------

let pending = Buffer.alloc(0);

function take() {
  while (pending.length >= 4) {
    const size = pending.readUInt32LE(0);
    if (size === 0 || size > FRAME_MAX) {
      table.log('script host: broken frame length ' + size);
      process.exit(2);
    }
    if (pending.length < size + 4) return;
    const body = pending.subarray(4, size + 4).toString('utf8');
    pending = pending.subarray(size + 4);
    let frame;
    try { frame = JSON.parse(body); } catch (e) { table.log('script host: bad frame: ' + e.message); continue; }
    if (frame && frame.version === 1 && Number.isInteger(frame.frame)) onFrame(frame);
  }
}

loadScript();
process.stdin.on('data', (chunk) => { pending = pending.length ? Buffer.concat([pending, chunk]) : chunk; take(); });
process.stdin.on('end', () => process.exit(0));
process.stdout.on('error', () => process.exit(0));
