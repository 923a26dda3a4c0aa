// qoa-format 1.0.1 (npm, MIT) as an independent QOA encoder and decoder: for each NAME.f32 in
// DIR (interleaved float samples, described by NAME.json: channels and sampleRate) it writes
// NAME.qoa with qoa-format's encoder and NAME.i16, qoa-format's decoding of that file as
// interleaved 16-bit samples. usage: node qoa_format_peer.mjs NODE_MODULES DIR NAME...
import fs from "fs";
import path from "path";
import { pathToFileURL } from "url";

const [modules, dir, ...names] = process.argv.slice(2);
const qoa = await import(pathToFileURL(path.join(modules, "qoa-format", "index.js")).href);

for (const name of names) {
  const meta = JSON.parse(fs.readFileSync(path.join(dir, name + ".json"), "utf8"));
  const raw = fs.readFileSync(path.join(dir, name + ".f32"));
  const all = new Float32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4);
  const frames = all.length / meta.channels;
  const channelData = [];
  for (let c = 0; c < meta.channels; c++) {
    const ch = new Float32Array(frames);
    for (let i = 0; i < frames; i++) ch[i] = all[i * meta.channels + c];
    channelData.push(ch);
  }
  const file = qoa.encode({ channelData, sampleRate: meta.sampleRate });
  fs.writeFileSync(path.join(dir, name + ".qoa"), file);
  const back = qoa.decode(file);
  const out = new Int16Array(back.samples * back.channels);
  for (let c = 0; c < back.channels; c++)
    for (let i = 0; i < back.samples; i++) {
      // qoa-format hands out s / 32767 for positive and s / 32768 for negative samples.
      const v = back.channelData[c][i];
      out[i * back.channels + c] = Math.round(v * (v >= 0 ? 32767 : 32768));
    }
  fs.writeFileSync(path.join(dir, name + ".i16"), Buffer.from(out.buffer));
  console.log(name, back.channels, back.sampleRate, back.samples);
}
