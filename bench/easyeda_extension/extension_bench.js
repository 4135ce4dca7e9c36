// Script-time figures of the EasyEDA Pro extension under node, with a fake
// host whose calls answer at once: net hydration of synthetic schematics, a
// summary board inspection of 10,000 tracks, a board edit adding 1,000 track
// segments, and the flattening and summary of 10,000 DRC violations.
// Run: node bench/easyeda_extension/extension_bench.js
'use strict';

const { loadExtension, fakeEda, prim } = require('../../tests/plugins/easyeda/harness');

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function timeIt(runs, fn) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(times);
}

// Rows of 50 wires end to end, a net flag at the start of each row, and a
// part with two unnamed pins on every fifth wire end.
function schematic(wireCount) {
  const wires = [];
  const components = [];
  for (let i = 0; i < wireCount; i++) {
    const row = Math.floor(i / 50);
    const col = i % 50;
    wires.push({ id: `w${i}`, net: '', line: [col * 100, row * 100, col * 100 + 100, row * 100] });
    if (col === 0) components.push({ component_type: 'netflag', reference: '', value: `N${row}`, net: '', x: 0, y: row * 100, pins: [] });
    if (col % 5 === 4) {
      components.push({ component_type: 'part', reference: `R${i}`, value: '1k', net: '', x: col * 100, y: row * 100 + 50,
                        pins: [{ x: col * 100 + 100, y: -(row * 100), net: '' }, { x: col * 100 + 100, y: row * 100 + 100, net: '' }] });
    }
  }
  return { components, wires };
}

async function main() {
  const { t } = loadExtension();
  for (const n of [500, 2000, 5000]) {
    const ms = await timeIt(5, () => {
      const { components, wires } = schematic(n);
      t.hydrateNets(components, wires);
    });
    console.log(`hydration ${n} wires: ${ms.toFixed(1)} ms`);
  }

  const tracks = [];
  for (let i = 0; i < 10000; i++) {
    tracks.push(prim({ PrimitiveId: `t${i}`, Net: `N${i % 300}`, Layer: i % 2 ? 'TopLayer' : 'BottomLayer', LineWidth: 10,
                       StartX: i, StartY: 0, EndX: i, EndY: 100 }));
  }
  const eda = fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3, uuid: 'pcb-1', title: 'Bench', tabId: 't' } },
    dmt_Project: { getCurrentProjectInfo: { data: [] } },
    pcb_PrimitiveTrack: { getAll: tracks }
  });
  const { ext } = loadExtension({ eda });
  const ms = await timeIt(9, () => ext.dispatchTool('easyeda_inspect_pcb', { summary_only: true }));
  console.log(`summary inspection of 10000 tracks: ${ms.toFixed(1)} ms`);

  // 1,000 new track segments on a board of 10,000 tracks.
  const editMs = await timeIt(3, async () => {
    const board = tracks.slice();
    let next = 0;
    const edaEdit = fakeEda({
      dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3, uuid: 'pcb-1', title: 'Bench', tabId: 't' } },
      dmt_Project: { getCurrentProjectInfo: { data: [] } },
      pcb_PrimitiveTrack: {
        getAll: () => board,
        create: (net, layer, x1, y1, x2, y2, w) => {
          const t = prim({ PrimitiveId: `n${next++}`, Net: net, Layer: layer, LineWidth: w, StartX: x1, StartY: y1, EndX: x2, EndY: y2 });
          board.push(t);
          return t;
        }
      }
    });
    const edit = loadExtension({ eda: edaEdit }).ext;
    const points = [];
    for (let i = 0; i <= 1000; i++) points.push(i * 10, 5000);
    await edit.dispatchTool('easyeda_edit_pcb', { tracks: [{ net: 'GND', points }] });
  });
  console.log(`edit adding 1000 segments on 10000 tracks: ${editMs.toFixed(1)} ms`);

  // Flattening and summary of 10,000 violations in 100 groups.
  const groups = [];
  for (let g = 0; g < 100; g++) {
    const list = [];
    for (let i = 0; i < 100; i++) list.push({ errorType: `T${i % 7}`, ruleName: `R${g}`, net1: `N${i}`, net2: `M${g}`, x: i, y: g });
    groups.push({ name: `G${g}`, list });
  }
  const edaDrc = fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3, uuid: 'pcb-1', title: 'Bench', tabId: 't' } },
    dmt_Project: { getCurrentProjectInfo: { data: [] } },
    pcb_Drc: { check: groups }
  });
  const drc = loadExtension({ eda: edaDrc }).ext;
  const drcMs = await timeIt(9, () => drc.dispatchTool('easyeda_run_drc', { summary_only: true }));
  console.log(`DRC flattening and summary of 10000 violations: ${drcMs.toFixed(1)} ms`);
}

main();
