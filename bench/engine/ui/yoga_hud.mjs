// yoga-layout's calculateLayout on the benchmark's HUD tree, built afresh each iteration (the
// build is not timed). Prints "yoga ELEMENTS MEAN_MS" per size.
//   node yoga_hud.mjs NODE_MODULES PANELS,ROWS,CELLS ...
import { pathToFileURL } from 'url';
import path from 'path';

const Yoga = (await import(pathToFileURL(path.join(process.argv[2], 'yoga-layout', 'dist', 'src', 'index.js')).href)).default;
const config = Yoga.Config.create();
config.setPointScaleFactor(0);

function build(panels, rows, cells) {
  const root = Yoga.Node.create(config);
  root.setWidth(1920); root.setHeight(1080);
  root.setFlexDirection(Yoga.FLEX_DIRECTION_ROW);
  root.setFlexWrap(Yoga.WRAP_WRAP);
  root.setGap(Yoga.GUTTER_ALL, 4);
  for (let p = 0; p < panels; ++p) {
    const panel = Yoga.Node.create(config);
    panel.setFlexDirection(Yoga.FLEX_DIRECTION_COLUMN);
    panel.setPadding(Yoga.EDGE_ALL, 6);
    panel.setGap(Yoga.GUTTER_ROW, 3);
    root.insertChild(panel, p);
    for (let r = 0; r < rows; ++r) {
      const row = Yoga.Node.create(config);
      row.setFlexDirection(Yoga.FLEX_DIRECTION_ROW);
      row.setGap(Yoga.GUTTER_COLUMN, 2);
      row.setWidth(180);
      panel.insertChild(row, r);
      for (let c = 0; c < cells; ++c) {
        const cell = Yoga.Node.create(config);
        cell.setHeight(14);
        if (c % 3 === 0) cell.setFlexGrow(1); else cell.setWidth(12);
        row.insertChild(cell, c);
      }
    }
  }
  return root;
}

for (const spec of process.argv.slice(3)) {
  const [panels, rows, cells] = spec.split(',').map(Number);
  const elements = 1 + panels * (1 + rows * (1 + cells));
  let total = 0, n = 0;
  const deadline = Date.now() + 1500;
  while (Date.now() < deadline || n < 5) {
    const root = build(panels, rows, cells);
    const t0 = process.hrtime.bigint();
    root.calculateLayout(undefined, undefined, Yoga.DIRECTION_LTR);
    total += Number(process.hrtime.bigint() - t0) / 1e6;
    ++n;
    root.freeRecursive();
  }
  console.log(`yoga ${elements} ${(total / n).toFixed(4)}`);
}
