// Lays out the trees of lay_yoga_test.py with yoga-layout (the module folder is the first
// argument) and prints "box ID X Y W H" per element in absolute layout units, then "done".
// Input lines: "tree W H", "open ID KINDW W KINDH H PL PR PT PB GAP AX AY DIR", "close", "end".
import { createRequire } from 'module';
import { pathToFileURL } from 'url';
import fs from 'fs';
import path from 'path';

const modules = process.argv[2];
const Yoga = (await import(pathToFileURL(path.join(modules, 'yoga-layout', 'dist', 'src', 'index.js')).href)).default;
const config = Yoga.Config.create();
config.setPointScaleFactor(0);  // no rounding to a pixel grid

const FIT = 0, GROW = 1, FIXED = 3;
const justify = [Yoga.JUSTIFY_FLEX_START, Yoga.JUSTIFY_FLEX_END, Yoga.JUSTIFY_CENTER];
const alignX = [Yoga.ALIGN_FLEX_START, Yoga.ALIGN_FLEX_END, Yoga.ALIGN_CENTER];
const justifyY = [Yoga.JUSTIFY_FLEX_START, Yoga.JUSTIFY_FLEX_END, Yoga.JUSTIFY_CENTER];
const alignY = [Yoga.ALIGN_FLEX_START, Yoga.ALIGN_FLEX_END, Yoga.ALIGN_CENTER];

function configure(node, f, parentDir) {
  const [id, kw, w, kh, h, pl, pr, pt, pb, gap, ax, ay, dir] = f;
  node.setFlexShrink(0);
  const row = dir === 0;
  node.setFlexDirection(row ? Yoga.FLEX_DIRECTION_ROW : Yoga.FLEX_DIRECTION_COLUMN);
  node.setPadding(Yoga.EDGE_LEFT, pl);
  node.setPadding(Yoga.EDGE_RIGHT, pr);
  node.setPadding(Yoga.EDGE_TOP, pt);
  node.setPadding(Yoga.EDGE_BOTTOM, pb);
  node.setGap(row ? Yoga.GUTTER_COLUMN : Yoga.GUTTER_ROW, gap);
  if (row) {
    node.setJustifyContent(justify[ax]);
    node.setAlignItems(alignY[ay]);
  } else {
    node.setJustifyContent(justifyY[ay]);
    node.setAlignItems(alignX[ax]);
  }
  if (kw === FIXED) node.setWidth(w);
  if (kh === FIXED) node.setHeight(h);
  // Grow along the parent's direction is flex-grow; across it, stretch.
  const parentRow = parentDir === 0;
  if ((parentRow && kw === GROW) || (!parentRow && kh === GROW)) node.setFlexGrow(1);
  if ((parentRow && kh === GROW) || (!parentRow && kw === GROW)) node.setAlignSelf(Yoga.ALIGN_STRETCH);
  return id;
}

const lines = fs.readFileSync(0, 'utf8').split('\n');
let out = [];
let i = 0;
while (i < lines.length) {
  const head = lines[i++].trim().split(/\s+/);
  if (head[0] !== 'tree') continue;
  const root = Yoga.Node.create(config);
  root.setWidth(Number(head[1]));
  root.setHeight(Number(head[2]));
  root.setFlexDirection(Yoga.FLEX_DIRECTION_ROW);
  root.setAlignItems(Yoga.ALIGN_FLEX_START);
  const stack = [[root, 0]];
  const all = [];
  for (; i < lines.length; ++i) {
    const f = lines[i].trim().split(/\s+/);
    if (f[0] === 'end') { ++i; break; }
    if (f[0] === 'close') { stack.pop(); continue; }
    const nums = f.slice(1).map(Number);
    const [parent, parentDir] = stack[stack.length - 1];
    const node = Yoga.Node.create(config);
    const id = configure(node, nums, parentDir);
    parent.insertChild(node, parent.getChildCount());
    all.push([id, node, parent]);
    stack.push([node, nums[12]]);
  }
  root.calculateLayout(undefined, undefined, Yoga.DIRECTION_LTR);
  const abs = new Map([[root, [0, 0]]]);
  for (const [id, node, parent] of all) {
    const p = abs.get(parent);
    const x = p[0] + node.getComputedLeft(), y = p[1] + node.getComputedTop();
    abs.set(node, [x, y]);
    out.push(`box ${id} ${x.toFixed(4)} ${y.toFixed(4)} ${node.getComputedWidth().toFixed(4)} ${node.getComputedHeight().toFixed(4)}`);
  }
  out.push('done');
  root.freeRecursive();
}
process.stdout.write(out.join('\n') + '\n');
