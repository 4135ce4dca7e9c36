// Board editing and copper pours on a fake board that keeps its primitives.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeEda, loadExtension, plain } = require('./harness');

// A board whose primitive modules create, modify and delete plain records.
// `over` replaces single methods ({"pcb_PrimitiveTrack.create": fn}).
function boardHost(initial = {}, over = {}) {
  const st = { tracks: [], lines: [], vias: [], pours: [], comps: [], pads: [], strings: [], ...JSON.parse(JSON.stringify(initial)) };
  let next = 1;
  const newId = (p) => `${p}${next++}`;
  const remove = (key) => (ids) => { st[key] = st[key].filter((r) => !ids.includes(r.primitiveId)); return true; };
  const modules = {
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3, uuid: 'pcb-1', title: 'Board', tabId: 't' } },
    dmt_Project: { getCurrentProjectInfo: { data: [{ pcb: { uuid: 'pcb-1' } }] } },
    dmt_EditorControl: { zoomToAllPrimitives: true },
    pcb_PrimitiveTrack: {
      getAll: () => st.tracks,
      create: (net, layer, x1, y1, x2, y2, w) => { const t = { primitiveId: newId('t'), net, layer, startX: x1, startY: y1, endX: x2, endY: y2, lineWidth: w }; st.tracks.push(t); return t; },
      modify: (id, patch) => { const t = st.tracks.find((r) => r.primitiveId === id); if (!t) return false; Object.assign(t, { lineWidth: patch.lineWidth, net: patch.net, startX: patch.startX, startY: patch.startY, endX: patch.endX, endY: patch.endY }); return t; },
      delete: remove('tracks')
    },
    pcb_PrimitiveLine: {
      getAll: () => st.lines,
      create: (net, layer, x1, y1, x2, y2, w, locked) => { const l = { primitiveId: newId('l'), net, layer, startX: x1, startY: y1, endX: x2, endY: y2, lineWidth: w, locked }; st.lines.push(l); return l; },
      delete: remove('lines')
    },
    pcb_PrimitiveVia: {
      getAll: () => st.vias,
      create: (net, x, y, drill, dia) => { const v = { primitiveId: newId('v'), net, x, y, holeDiameter: drill, diameter: dia }; st.vias.push(v); return v; },
      delete: remove('vias')
    },
    pcb_PrimitiveComponent: {
      getAll: () => st.comps,
      create: (device, layer, x, y, rotation, mirror) => { const c = { primitiveId: newId('c'), device, layer, x, y, rotation, mirror }; st.comps.push(c); return c; },
      modify: (id, props) => { const c = st.comps.find((r) => r.primitiveId === id); if (c) Object.assign(c, props); return c || false; },
      delete: remove('comps')
    },
    pcb_PrimitivePad: {
      getAll: () => st.pads,
      create: (layer, number, x, y, rotation, w, h, net) => { const p = { primitiveId: newId('p'), layer, padNumber: number, x, y, rotation, width: w, height: h, net }; st.pads.push(p); return p; },
      modify: true,
      delete: remove('pads')
    },
    pcb_PrimitivePour: {
      getAll: () => st.pours,
      create: (net, layer, polygon) => { const p = { primitiveId: newId('z'), net, layer, polygon }; st.pours.push(p); return p; },
      delete: remove('pours'),
      rebuildAll: true
    },
    pcb_PrimitiveString: { create: (layer, x, y, text) => { st.strings.push({ layer, x, y, text }); return true; } },
    sch_PrimitiveComponent: { getAll: [] }
  };
  for (const [path, fn] of Object.entries(over)) {
    const [mod, method] = path.split('.');
    if (fn === null) delete modules[mod][method];
    else modules[mod][method] = fn(st, newId);
  }
  const eda = fakeEda(modules);
  return { eda, st };
}

async function edit(host, args) {
  const { ext } = loadExtension({ eda: host.eda });
  return plain(await ext.dispatchTool('easyeda_edit_pcb', args));
}
const calls = (eda, name) => plain(eda.__calls.filter((c) => c[0] === name).map((c) => c.slice(1)));

test('result members and the default outline in both units', async () => {
  for (const [units, w, h, lineWidth] of [['mm', 1968.504, 1574.803, 5.906], ['mil', 50, 40, 0.15]]) {
    const host = boardHost();
    const r = await edit(host, { units, board_outline: {} });
    assert.deepEqual(Object.keys(r), ['ok', 'active_document', 'updated_placements', 'moved_components', 'created_footprints', 'placed_components',
      'created_pads', 'modified_pads', 'deleted_primitives', 'skipped_child_primitives', 'added_zones', 'pour_errors', 'modified_tracks',
      'modified_track_ids', 'modified_components', 'added_tracks', 'added_vias', 'created_pour_ids', 'created_track_ids', 'created_via_ids',
      'split_existing_track_ids', 'committed_ids', 'rebuild_pours_requested', 'rubber_banded_tracks', 'rubber_banded_tracks_count', 'errors']);
    assert.deepEqual(calls(host.eda, 'pcb_PrimitiveLine.create'), [
      ['', 11, 0, 0, w, 0, lineWidth, false], ['', 11, w, 0, w, h, lineWidth, false], ['', 11, w, h, 0, h, lineWidth, false], ['', 11, 0, h, 0, 0, lineWidth, false]
    ]);
  }
  const host = boardHost();
  await edit(host, { units: 'mm', board_outline: { lines: [{ x1_mm: 0, y1: 1, x2: 2, y2_mm: 3 }] } });
  assert.deepEqual(calls(host.eda, 'pcb_PrimitiveLine.create'), [['', 11, 0, 39.37, 78.74, 118.1102, 5.906, false]]);
});

test('tracks: points in mm, zero-length segments, host pieces and split tracks', async () => {
  const host = boardHost({}, {
    // The host splits an existing track in two when a new one meets it.
    'pcb_PrimitiveTrack.create': (st, newId) => (net, layer, x1, y1, x2, y2, w) => {
      const t = { primitiveId: newId('t'), net, layer, startX: x1, startY: y1, endX: x2, endY: y2, lineWidth: w };
      st.tracks.push(t);
      if (net === 'SIG') {
        st.tracks.push({ primitiveId: 'piece-a', net, layer, startX: 500, startY: 0, endX: 600, endY: 0, lineWidth: w });
        st.tracks.push({ primitiveId: 'piece-b', net, layer, startX: 900, startY: 900, endX: 950, endY: 900, lineWidth: w });
      }
      return t;
    }
  });
  const r = await edit(host, {
    units: 'mm',
    tracks: [
      { net: 'GND', points: [0, 0, 100, 0, 100, 0], width_mm: 0.25 },
      { net: 'SIG', layer: 'B.Cu', x1: 500, y1: 0, x2: 600, y2: 0 }
    ]
  });
  assert.equal(r.added_tracks, 2);
  assert.deepEqual(calls(host.eda, 'pcb_PrimitiveTrack.create'), [['GND', 1, 0, 0, 3937.008, 0, 9.8425], ['SIG', 2, 19685.039, 0, 23622.047, 0, 393.701]]);
  assert.deepEqual(r.created_track_ids, ['t1', 't2']);
  assert.deepEqual(r.split_existing_track_ids, ['piece-a', 'piece-b']);

  // A host piece matching a requested segment (reversed) counts as created.
  const host2 = boardHost({}, {
    'pcb_PrimitiveTrack.create': (st) => (net, layer, x1, y1, x2, y2, w) => { st.tracks.push({ primitiveId: 'quiet', net, layer, startX: x2 + 0.1, startY: y2, endX: x1, endY: y1, lineWidth: w }); return undefined; },
    'pcb_PrimitiveLine.create': () => () => undefined
  });
  const r2 = await edit(host2, { tracks: [{ net: 'A', x1: 0, y1: 0, x2: 10, y2: 0 }] });
  assert.deepEqual([r2.created_track_ids, r2.split_existing_track_ids, r2.committed_ids], [['quiet'], [], ['quiet']]);
});

test('a track the host put on another layer is replaced by a copper line', async () => {
  const host = boardHost({}, {
    'pcb_PrimitiveTrack.create': (st, newId) => (net, layer, x1, y1, x2, y2, w) => { const t = { primitiveId: newId('t'), net, layer: 1, startX: x1, startY: y1, endX: x2, endY: y2, lineWidth: w }; st.tracks.push(t); return t; }
  });
  const r = await edit(host, { tracks: [{ net: 'A', layer: 'In1.Cu', x1: 0, y1: 0, x2: 10, y2: 0, width: 6 }] });
  assert.equal(host.st.tracks.length, 0);
  assert.deepEqual(calls(host.eda, 'pcb_PrimitiveLine.create'), [['A', 15, 0, 0, 10, 0, 6, false]]);
  assert.deepEqual(r.created_track_ids, ['l2']);
});

test('deletion refuses a footprint child and deletes the rest in every module', async () => {
  const host = boardHost({ comps: [{ primitiveId: 'c9', designator: 'U1' }], tracks: [{ primitiveId: 'tx', layer: 1 }], pads: [{ primitiveId: 'c9e3' }] });
  const r = await edit(host, { delete_primitives: ['c9e3', { id: 'tx' }, ''], delete_ids: [{ primitive_id: 'c9' }, 'xe12'] });
  assert.deepEqual(r.skipped_child_primitives, ['c9e3']);
  assert.equal(r.deleted_primitives, 3);
  assert.deepEqual(calls(host.eda, 'pcb_PrimitiveTrack.delete'), [[['tx', 'c9', 'xe12']]]);
  assert.deepEqual([host.st.tracks, host.st.comps, host.st.pads.length], [[], [], 1]);
});

test('moving with preserved connections drags track ends by exactly the displacement', async () => {
  const host = boardHost({
    comps: [{ primitiveId: 'c1', designator: 'R1', x: 100, y: 100 }],
    pads: [{ primitiveId: 'c1e1', designator: 'R1', x: 90, y: 100 }, { primitiveId: 'c1e2', designator: 'R1', x: 110, y: 100 }],
    tracks: [
      { primitiveId: 'near', net: 'A', layer: 'TopLayer', startX: 0, startY: 100, endX: 100, endY: 100, lineWidth: 8 },
      { primitiveId: 'edge', net: 'B', layer: 'TopLayer', startX: 110, startY: 114.9, endX: 300, endY: 300, lineWidth: 8 },
      { primitiveId: 'far', net: 'C', layer: 'TopLayer', startX: 110, startY: 115.1, endX: 300, endY: 300, lineWidth: 8 },
      { primitiveId: 'silk', net: '', layer: 'TopSilkLayer', startX: 90, startY: 100, endX: 0, endY: 0, lineWidth: 8 }
    ]
  });
  const r = await edit(host, { placements: [{ reference: 'R1', x: 150, y: 80, preserve_connections: true }] });
  assert.equal(r.moved_components, 1);
  assert.deepEqual(calls(host.eda, 'pcb_PrimitiveComponent.modify'), [['c1', { x: 150, y: 80, rotation: 0, layer: 1 }]]);
  assert.deepEqual(r.rubber_banded_tracks.map((t) => [t.id, t.x1, t.y1, t.x2, t.y2]), [['near', 0, 100, 150, 80], ['edge', 160, 94.9, 300, 300]]);
  assert.deepEqual(host.st.tracks.map((t) => t.primitiveId).sort(), ['far', 'silk', 't1', 't2']);
  assert.equal(r.rubber_banded_tracks[0].reference, 'R1');
});

test('a failing replacement keeps the old track and is reported', async () => {
  const host = boardHost({
    comps: [{ primitiveId: 'c1', designator: 'R1', x: 0, y: 0 }],
    tracks: [{ primitiveId: 'keep', net: 'A', layer: 'TopLayer', startX: 0, startY: 0, endX: 50, endY: 0, lineWidth: 8 }]
  }, {
    'pcb_PrimitiveTrack.create': () => () => { throw new Error('host refused'); },
    'pcb_PrimitiveLine.create': () => () => { throw new Error('line refused'); },
    'pcb_PrimitiveTrack.modify': () => () => false
  });
  const r = await edit(host, { placements: [{ reference: 'R1', x: 10, y: 0 }], preserve_connections: true, modify_tracks: [{ id: 'keep', width: 20 }] });
  assert.deepEqual(host.st.tracks.map((t) => t.primitiveId), ['keep']);
  assert.equal(r.rubber_banded_tracks_count, 0);
  assert.equal(r.modified_tracks, 0);
  assert.deepEqual(r.errors.map((e) => e.id), ['keep', 'keep']);
});

test('track modifications: by id, by net within 2 mil of the from width, and recreation', async () => {
  const tracks = [
    { primitiveId: 'g1', net: 'GND', layer: 'TopLayer', startX: 0, startY: 0, endX: 10, endY: 0, lineWidth: 9.8425 },
    { primitiveId: 'g2', net: 'GND', layer: 'BottomLayer', startX: 0, startY: 5, endX: 10, endY: 5, lineWidth: 11.8 },
    { primitiveId: 'g3', net: 'GND', layer: 'TopLayer', startX: 0, startY: 9, endX: 10, endY: 9, lineWidth: 11.9 },
    { primitiveId: 's1', net: 'SIG', layer: 'TopLayer', startX: 0, startY: 7, endX: 10, endY: 7, lineWidth: 6 }
  ];
  const host = boardHost({ tracks });
  const r = await edit(host, { modify_tracks: [{ net: 'GND', from_width_mm: 0.25, to_width: 20 }] });
  assert.deepEqual(r.modified_track_ids, ['g1', 'g2']);
  assert.deepEqual(host.st.tracks.map((t) => t.lineWidth), [20, 20, 11.9, 6]);

  const layered = boardHost({ tracks });
  assert.deepEqual((await edit(layered, { modify_tracks: [{ net: 'GND', layer: 'F.Cu' }] })).modified_track_ids, ['g1', 'g3']);

  // modify refused: the track is recreated on the new layer and listed under its new id.
  const refusing = boardHost({ tracks }, { 'pcb_PrimitiveTrack.modify': () => () => false });
  const r2 = await edit(refusing, { modify_tracks: [{ id: 's1', layer: 'B.Cu', x2: 20 }, { id: 'nope' }] });
  assert.deepEqual([r2.modified_tracks, r2.modified_track_ids], [1, ['t1']]);
  assert.deepEqual(calls(refusing.eda, 'pcb_PrimitiveTrack.create'), [['SIG', 2, 0, 7, 20, 7, 6]]);
  assert.equal(refusing.st.tracks.some((t) => t.primitiveId === 's1'), false);
});

test('vias with defaults in the request unit', async () => {
  const host = boardHost();
  const r = await edit(host, { units: 'mm', vias: [{ net: 'GND', x: 1, y: 2 }, { x_mm: 0, y_mm: 0, drill: 0.3, size_mm: 0.6 }] });
  assert.deepEqual(calls(host.eda, 'pcb_PrimitiveVia.create'), [['GND', 39.37, 78.74, 472.441, 944.882], ['', 0, 0, 11.811, 23.622]]);
  assert.deepEqual([r.added_vias, r.created_via_ids], [2, ['v1', 'v2']]);
  const failing = boardHost({}, { 'pcb_PrimitiveVia.create': () => () => { throw new Error('via refused'); } });
  const { ext } = loadExtension({ eda: failing.eda });
  await assert.rejects(ext.dispatchTool('easyeda_edit_pcb', { vias: [{ x: 1, y: 1 }] }), /via refused/);
});

test('placements: move branch for a bare query, library footprints, drawn SOT-23 in both units', async () => {
  const host = boardHost();
  const r = await edit(host, { placements: [{ reference: 'U5', query: 'STM32', x: 5, y: 6 }] });
  assert.deepEqual(calls(host.eda, 'pcb_PrimitiveComponent.modify'), [['U5', { x: 5, y: 6, rotation: 0, layer: 1 }]]);
  assert.deepEqual([r.moved_components, r.created_footprints], [1, 0]);

  const lib = boardHost({}, { 'pcb_PrimitiveComponent.modify': null });
  lib.eda.lib_Device = { search: () => [{ uuid: 'dev1', libraryUuid: 'L' }] };
  const r2 = await edit(lib, { placements: [{ reference: 'U6', lcsc: 'C8734', x: 1, y: 2, layer: 'B.Cu', rotation: 90 }] });
  assert.deepEqual(calls(lib.eda, 'pcb_PrimitiveComponent.create'), [[{ uuid: 'dev1', libraryUuid: 'L' }, 2, 1, 2, 90, false]]);
  assert.deepEqual([r2.created_footprints, r2.placed_components, r2.updated_placements], [1, 1, 1]);

  for (const [units, pos, want] of [
    ['mil', { x: 1000, y: 1000 }, [[962.598, 1043.307], [1037.402, 1043.307], [1000, 956.693]]],
    ['mm', { x: 10, y: 10 }, [[356.299, 437.008], [431.102, 437.008], [393.701, 350.394]]]
  ]) {
    const drawn = boardHost({}, { 'pcb_PrimitiveComponent.modify': null });
    const rd = await edit(drawn, { units, placements: [{ reference: 'Q1', footprint: 'SOT-23', ...pos }] });
    assert.equal(rd.created_pads, 3);
    assert.deepEqual(drawn.st.pads.map((p) => [p.x, p.y]), want, units);
    assert.deepEqual(drawn.st.pads.map((p) => [p.width, p.height]), [[23.622, 27.559], [23.622, 27.559], [23.622, 27.559]]);
    const silk = calls(drawn.eda, 'pcb_PrimitiveLine.create');
    assert.equal(silk.length, 4);
    assert.ok(silk.every((l) => l[0] === '' && l[1] === 3 && l[6] === 4.724));
    assert.equal(drawn.st.strings[0].text, 'Q1');
  }
});

test('component updates resolve template values from the schematic', async () => {
  const host = boardHost({ comps: [{ primitiveId: 'c1', designator: 'R1', name: '={Resistance}', otherProperty: { Value: '={Resistance}' } }, { primitiveId: 'c2', designator: 'R2', name: '1k' }] });
  host.eda.sch_PrimitiveComponent = { getAll: () => [{ designator: 'R1', name: '4k7' }] };
  const r = await edit(host, { resolve_value_templates: true, modify_components: [{ reference: 'R2', value: '2k2', x: 5 }, { reference: 'R404', value: 'x' }] });
  assert.equal(r.modified_components, 2);
  assert.deepEqual(calls(host.eda, 'pcb_PrimitiveComponent.modify'), [
    ['c1', { name: '4k7', value: '4k7', otherProperty: { Value: '4k7' } }],
    ['c2', { name: '2k2', value: '2k2', x: 5 }]
  ]);
});

test('pours: outline box and margin, default square, rings, candidates, unanswered creation, errors and the rebuild', async () => {
  const outline = { lines: [0, 1, 2, 3].map((i) => ({ primitiveId: `o${i}`, layer: 11, startX: i % 2 ? 2000 : 0, startY: 0, endX: 2000, endY: 2000 })) };
  const withOutline = boardHost(outline);
  const r = await edit(withOutline, { zones: [{ net: 'GND', margin_mm: 1 }] });
  assert.equal(r.added_zones, 1);
  assert.deepEqual(r.created_pour_ids, ['z1']);
  assert.deepEqual(plain(withOutline.st.pours[0].polygon), [39.37007874, 39.37007874, 'L', 1960.62992126, 39.37007874, 1960.62992126, 1960.62992126, 39.37007874, 1960.62992126, 39.37007874, 39.37007874]);
  assert.equal(r.rebuild_pours_requested, true);
  assert.equal(calls(withOutline.eda, 'pcb_PrimitivePour.rebuildAll').length, 1);

  const bare = boardHost();
  await edit(bare, { pours: [{}] });
  assert.deepEqual(plain(bare.st.pours[0].polygon.slice(0, 5)), [15.748, 15.748, 'L', 3921.252, 15.748]);
  assert.equal(bare.st.pours[0].net, 'GND');

  // A closed ring loses its duplicate; two points are skipped silently.
  const ring = boardHost();
  const rr = await edit(ring, { units: 'mm', copper_pours: [{ points: [[0, 0], [1, 0], [1, 1], [0, 0]] }, { points: [[0, 0], [1, 1]] }] });
  assert.deepEqual(plain(ring.st.pours[0].polygon), [0, 0, 'L', 39.37, 0, 39.37, 39.37, 0, 0]);
  assert.deepEqual([rr.added_zones, rr.pour_errors], [1, []]);

  // The host accepts only the plain point list (the last candidate, with the layer name).
  const picky = boardHost({}, { 'pcb_PrimitivePour.create': (st) => (net, layer, poly) => { if (!Array.isArray(poly) || typeof poly[0] !== 'object') throw new Error(`refused ${typeof poly[0]}`); st.pours.push({ primitiveId: 'zz' }); return { primitiveId: 'zz' }; } });
  const rp = await edit(picky, { zones: [{ x: 0, y: 0, width: 10, height: 10, layer: 'B.Cu' }] });
  const tried = calls(picky.eda, 'pcb_PrimitivePour.create');
  // Four encodings, each as a list and as a {polygon, type} object, then the point list.
  assert.equal(tried.length, 9);
  assert.deepEqual(tried[8].slice(0, 2), ['GND', 'BottomLayer']);
  assert.deepEqual(tried.slice(0, 8).map((c) => c[1]), Array(8).fill(2));
  assert.deepEqual(tried[1][2], { polygon: [0, 0, 'L', 10, 0, 10, 10, 0, 10, 0, 0], type: 'Polygon' });
  assert.deepEqual(tried[2][2], [0, 0, 'L', 10, 0, 'L', 10, 10, 'L', 0, 10, 'L', 0, 0]);
  assert.deepEqual(tried[7][2].polygon, [0, 0, 'L', 10, 0, 'L', 10, 10, 'L', 0, 10]);
  assert.deepEqual([rp.added_zones, rp.created_pour_ids], [1, ['zz']]);

  // The host creates the pour but answers nothing.
  const silent = boardHost({}, { 'pcb_PrimitivePour.create': (st) => () => { st.pours.push({ primitiveId: 'quiet' }); return undefined; } });
  const rs = await edit(silent, { zones: [{ min_x: 0, min_y: 0, max_x: 5, max_y: 5, clearance: 8 }] });
  assert.deepEqual([rs.added_zones, rs.created_pour_ids], [1, ['quiet']]);
  assert.equal(calls(silent.eda, 'pcb_PrimitivePour.create')[0].length, 8);

  // Every candidate throws: the last message is kept, and the rebuild still runs.
  const failing = boardHost({}, { 'pcb_PrimitivePour.create': () => { let n = 0; return () => { n += 1; throw new Error(`no ${n}`); }; } });
  const rf = await edit(failing, { zones: [{ net: 'VCC', x: 0, y: 0, width: 1, height: 1 }], rebuild_pours: true });
  assert.deepEqual(rf.pour_errors, [{ net: 'VCC', layer: 'TopLayer', error: 'no 9' }]);
  assert.deepEqual([rf.added_zones, rf.rebuild_pours_requested], [0, true]);
  assert.equal(calls(failing.eda, 'pcb_PrimitivePour.rebuildAll').length, 1);
  // With the host's polygon maker each encoding is first tried as its polygon object.
  const maker = boardHost({}, { 'pcb_PrimitivePour.create': () => () => { throw new Error('no'); } });
  maker.eda.pcb_MathPolygon = { createPolygon: (list) => Promise.resolve({ made: list.length }) };
  const rm = await edit(maker, { zones: [{ x: 0, y: 0, width: 1, height: 1 }] });
  assert.deepEqual(calls(maker.eda, 'pcb_PrimitivePour.create').map((c) => c[2].made ?? null).slice(0, 3), [11, null, null]);
  assert.equal(calls(maker.eda, 'pcb_PrimitivePour.create').length, 13);
  assert.equal(rm.pour_errors[0].error, 'no');

  // Without create: one error per zone, nothing added.
  const noCreate = boardHost({}, { 'pcb_PrimitivePour.create': null });
  const rn = await edit(noCreate, { zones: [{ net: 'A' }, { net: 'B', layer: 'B.Cu' }] });
  assert.deepEqual(rn.pour_errors, [
    { net: 'A', layer: 'TopLayer', error: 'pcb_PrimitivePour.create is not available' },
    { net: 'B', layer: 'B.Cu', error: 'pcb_PrimitivePour.create is not available' }
  ]);
  assert.deepEqual([rn.added_zones, rn.rebuild_pours_requested], [0, false]);

  assert.equal((await edit(boardHost(), { rebuild_pours: true })).rebuild_pours_requested, true);
});

test('drawn footprints: the pad tables by name, pads given by the request, bottom silkscreen', async () => {
  const rows = [
    ['SOIC-8', 8, [-2.7, -1.905, 1.5, 0.6], [2.7, -1.905, 1.5, 0.6]],
    ['sop-8', 8, [-2.7, -1.905, 1.5, 0.6], [2.7, -1.905, 1.5, 0.6]],
    ['C_0805', 2, [-1.0, 0, 1.0, 1.3], [1.0, 0, 1.0, 1.3]],
    [undefined, 2, [-0.8, 0, 0.8, 0.9], [0.8, 0, 0.8, 0.9]]
  ];
  const mm = (v) => Math.round(v * 39.37007874 * 1000) / 1000;
  for (const [footprint, count, first, last] of rows) {
    const host = boardHost({}, { 'pcb_PrimitiveComponent.modify': null });
    await edit(host, { units: 'mm', placements: [{ reference: 'X1', footprint: footprint ?? '', pads: [], x: 0, y: 0 }] });
    const pads = host.st.pads;
    assert.equal(pads.length, count, footprint);
    const view = (p) => [p.x, p.y, p.width, p.height];
    assert.deepEqual(view(pads[0]), first.map(mm));
    assert.deepEqual(view(pads[count - 1]), [mm(last[0]), mm(count === 8 ? 1.905 - 3 * 1.27 : last[1]), mm(last[2]), mm(last[3])]);
  }
  const host = boardHost({}, { 'pcb_PrimitiveComponent.modify': null });
  const r = await edit(host, { placements: [{ reference: 'J1', layer: 'B.Cu', pads: [{ number: 'A', dx: 1, dy: 0, size_x: 2, net: 'VBUS' }, { rel_x: -1 }] }] });
  assert.deepEqual(plain(host.st.pads.map((p) => [p.padNumber, p.layer, p.x, p.width, p.height, p.net])),
    [['A', 'BottomLayer', 39.37, 78.74, 31.496, 'VBUS'], ['1', 'BottomLayer', -39.37, 31.496, 31.496, '']]);
  assert.ok(calls(host.eda, 'pcb_PrimitiveLine.create').every((l) => l[1] === 4));
  assert.equal(host.st.strings[0].layer, 'TopSilkLayer');
  assert.deepEqual([r.created_footprints, r.created_pads], [1, 2]);
});
