// Board inspection: records, counts, outline, filters and the design-rule
// probe.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeEda, loadExtension, prim, plain } = require('./harness');

function board(parts = {}, extraModules = {}) {
  return fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3, uuid: 'pcb-1', title: 'Main board', tabId: 't3' } },
    dmt_Project: { getCurrentProjectInfo: { data: [{ pcb: { uuid: 'pcb-1' } }] } },
    sch_PrimitiveComponent: { getAll: parts.sch || [] },
    pcb_PrimitiveComponent: { getAll: parts.components || [] },
    pcb_PrimitivePad: { getAll: parts.pads || (() => []) },
    pcb_PrimitiveTrack: { getAll: parts.tracks || [] },
    pcb_PrimitiveLine: { getAll: parts.lines || [] },
    pcb_PrimitivePolyline: { getAll: parts.polylines || [] },
    pcb_PrimitiveArc: { getAll: parts.arcs || [] },
    pcb_PrimitiveRegion: { getAll: parts.regions || [] },
    pcb_PrimitiveVia: { getAll: parts.vias || [] },
    pcb_PrimitivePour: { getAll: parts.pours || [] },
    ...extraModules
  });
}

const track = (id, layer, x1, y1, x2, y2, net = 'N', width = 10) =>
  prim({ PrimitiveId: id, Net: net, Layer: layer, LineWidth: width, StartX: x1, StartY: y1, EndX: x2, EndY: y2 });

const sample = {
  sch: [{ designator: 'R1', name: '={Value}', otherProperty: { Value: '10k' }, footprint: 'R0603' }, { designator: '#PWR', componentType: 'netflag', name: 'GND' }],
  components: [
    { primitiveId: 'c1', designator: 'R1', name: '={Resistance}', footprint: { name: 'R0603' }, uniqueId: 'gR1', x: 100, y: 100, rotation: 90, layer: 'TopLayer' },
    { primitiveId: 'c2', designator: 'U1', name: 'MCU', footprint: 'QFN', x: 900, y: 900, layer: 2 }
  ],
  pads: (layer) => ({
    1: [{ primitiveId: 'c1e1', padNumber: '1', net: 'GND', x: 90, y: 100, layer: 1, width: 20, height: 30 }],
    2: [],
    12: [
      { primitiveId: 'p9', designator: 'J1', padNumber: '1', net: 'VCC', x: 500, y: 500, layer: 1, width: 60, height: 60, holeDiameter: 0.8 },
      { primitiveId: 'c1e1', padNumber: '1', net: 'GND', x: 90, y: 100, layer: 1 }
    ]
  }[layer] || []),
  tracks: [track('t1', 'TopLayer', 0, 0, 100, 0, 'GND'), track('t2', 'BottomLayer', 200, 200, 300, 200, 'VCC', 0), track('o1', 'BoardOutLine', 0, 0, 1000, 0, '', 5)],
  lines: [track('l1', 1, 10, 10, 20, 10, 'GND'), track('l2', 11, 1000, 0, 1000, 800), track('l3', 3, 0, 0, 1, 1)],
  polylines: [prim({ PrimitiveId: 'pl', Layer: 11, Polygon: { polygon: [1000, 800, 0, 800, 'ARC', 90, 0, 400] } })],
  arcs: [prim({ PrimitiveId: 'a1', Layer: 'Edge.Cuts', StartX: 0, StartY: 400, EndX: 0, EndY: 0 }), prim({ PrimitiveId: 'a2', Layer: 11, StartX: 5, StartY: 5, EndX: 5, EndY: 5.0005 })],
  regions: [],
  vias: [prim({ PrimitiveId: 'v1', Net: 'GND', X: 50, Y: 50, Diameter: 0, HoleDiameter: 12 })],
  pours: [prim({ PrimitiveId: 'z1', Net: 'GND', Layer: 'TopLayer', ComplexPolygon: ['R', 0, 0, 'L', 100, 0, 100, 50, [0, 50]] }),
          prim({ PrimitiveId: 'z2', Net: 'VCC', X: 10, Y: 20, Width: 30, Height: 40 })]
};

test('summary answers counts and the outline; tracks_count counts copper tracks and lines', async () => {
  const { ext } = loadExtension({ eda: board(sample) });
  const r = plain(await ext.dispatchTool('easyeda_inspect_pcb', { summary_only: true }));
  assert.deepEqual(Object.keys(r), ['ok', 'units', 'active_document', 'components_count', 'pads_count', 'tracks_count', 'vias_count', 'pours_count', 'board_outline']);
  assert.deepEqual([r.units, r.active_document], ['mil', 'Main board']);
  assert.deepEqual([r.components_count, r.pads_count, r.tracks_count, r.vias_count, r.pours_count], [2, 2, 3, 1, 2]);
  assert.deepEqual(r.board_outline.map((s) => [s.id, s.x1, s.y1, s.x2, s.y2, s.width]), [
    ['o1', 0, 0, 1000, 0, 5], ['l2', 1000, 0, 1000, 800, 10], ['pl', 1000, 800, 0, 800, 0.25], ['pl', 0, 800, 0, 400, 0.25],
    ['pl', 0, 400, 1000, 800, 0.25], ['a1', 0, 400, 0, 0, 0.25]
  ]);
  assert.deepEqual(Object.keys(r.board_outline[0]), ['id', 'layer', 'width', 'x1', 'y1', 'x2', 'y2']);
});

test('full answer: component, pad, track, via and pour records', async () => {
  const { ext } = loadExtension({ eda: board(sample) });
  const r = plain(await ext.dispatchTool('easyeda_inspect_pcb', { include_raw_primitives: true, include_schematic_components: true }));
  assert.deepEqual(Object.keys(r).slice(9), ['components', 'schematic_components', 'pads', 'tracks', 'vias', 'pours']);
  assert.deepEqual(r.components[0], { id: 'c1', reference: 'R1', value: '10k', footprint: 'R0603', unique_id: 'gR1', x: 100, y: 100, rotation: 90, layer: 'TopLayer' });
  assert.equal(r.components[1].layer, '2');
  assert.deepEqual(r.schematic_components, [
    { reference: 'R1', value: '10k', footprint: 'R0603', component_type: 'part' },
    { reference: '#PWR', value: 'GND', footprint: '', component_type: 'netflag' }
  ]);
  assert.deepEqual(r.pads, [
    { id: 'c1e1', ref: 'R1', pad: '1', number: '1', net: 'GND', x: 90, y: 100, layer: '1', rotation: 0, size_x: 20, size_y: 30, hole_diameter: 0 },
    { id: 'p9', ref: 'J1', pad: '1', number: '1', net: 'VCC', x: 500, y: 500, layer: '12', rotation: 0, size_x: 60, size_y: 60, hole_diameter: 0.8 }
  ]);
  assert.deepEqual(r.tracks.map((t) => [t.id, t.layer, t.width]), [['t1', 'TopLayer', 10], ['t2', 'BottomLayer', 0.25], ['l1', '1', 10]]);
  assert.deepEqual(Object.keys(r.tracks[0]), ['id', 'net', 'layer', 'width', 'x1', 'y1', 'x2', 'y2']);
  assert.deepEqual(r.vias, [{ id: 'v1', net: 'GND', x: 50, y: 50, diameter: 0.6, drill: 12 }]);
  assert.deepEqual(r.pours[0], { id: 'z1', net: 'GND', layer: 'TopLayer', x: 0, y: 0, min_x: 0, min_y: 0, max_x: 100, max_y: 50, width: 100, height: 50, points: [[0, 0], [100, 0], [100, 50], [0, 50]] });
  assert.deepEqual(r.pours[1], { id: 'z2', net: 'VCC', layer: 'TopLayer', x: 10, y: 20, min_x: 10, min_y: 20, max_x: 40, max_y: 60, width: 30, height: 40, points: [] });
  // Without the raw flag only components come back.
  const plainCall = plain(await ext.dispatchTool('easyeda_inspect_pcb', {}));
  assert.equal('pads' in plainCall || 'schematic_components' in plainCall, false);
  assert.equal(plainCall.components.length, 2);
});

test('pad fields: number, reference from the id, shapes, polygons and holes', async () => {
  const pads = [
    { primitiveId: 'c2e15', pad: 'A3', width: 0, height: 0, pad_: 1 },
    { primitiveId: 'x1', designator: 'Q1', padNumber: '2', pad: ['RECT', 60, 40], width: 0, height: 0 },
    { primitiveId: 'x2', componentDesignator: 'Q2', padNumber: '3', pad: ['round', 50], shape: 'ELLIPSE', width: 10, height: 0 },
    { primitiveId: 'x3', padNumber: '4', pad: ['POLYGON', [0, 0, 40, 0, 40, 20, 0, 20]] },
    { primitiveId: 'x4', padNumber: '5', pad: ['POLYGON', 0, 0, 'x', 10, 30, 0, 30, 10] },
    { primitiveId: 'x5', padNumber: '6', pad: ['POLYGON', 0, 0, 1, 1] },
    { primitiveId: 'x6', padNumber: '7', hole: ['SLOT', 0, 24], layer: 'BottomLayer' },
    { primitiveId: 'x7', padNumber: '8', hole: ['SLOT', 30, 24], layer: 'TopLayer' },
    { primitiveId: 'x8', padNumber: '9', hole: 16, layer: '2' },
    { primitiveId: 'x9', padNumber: '10', hole: ['ROUND', 0], layer: 1 },
    { primitiveId: 'e5', padNumber: '11' }
  ];
  const { ext } = loadExtension({ eda: board({ ...sample, pads: (layer) => (layer === 1 ? pads : []) }) });
  const r = plain(await ext.dispatchTool('easyeda_inspect_pcb', { include_primitives: true }));
  const view = r.pads.map((p) => [p.id, p.ref, p.number, p.layer, p.size_x, p.size_y, p.hole_diameter, p.shape ?? null, p.polygon ?? null]);
  assert.deepEqual(view, [
    ['c2e15', 'U1', 'A3', '1', 0, 0, 0, null, null],
    ['x1', 'Q1', '2', '1', 60, 40, 0, 'RECT', null],
    ['x2', 'Q2', '3', '1', 10, 50, 0, 'ELLIPSE', null],
    ['x3', '', '4', '1', 40, 20, 0, 'POLYGON', [[0, 0], [40, 0], [40, 20], [0, 20]]],
    ['x4', '', '5', '1', 30, 10, 0, 'POLYGON', [[0, 0], [30, 0], [30, 10]]],
    ['x5', '', '6', '1', 0, 0, 0, 'POLYGON', null],
    ['x6', '', '7', '12', 0, 0, 24, null, null],
    ['x7', '', '8', '12', 0, 0, 24, null, null],
    ['x8', '', '9', '12', 0, 0, 16, null, null],
    ['x9', '', '10', '1', 0, 0, 0, null, null],
    ['e5', '', '11', '1', 0, 0, 0, null, null]
  ]);
  assert.deepEqual(Object.keys(r.pads[3]).slice(-2), ['shape', 'polygon']);
});

test('all pads are read when the layer queries give none', async () => {
  const calls = [];
  const { ext } = loadExtension({ eda: board({ pads: (layer) => { calls.push(layer); return layer === undefined ? [{ primitiveId: 'q', layer: 'MultiLayer' }] : []; } }) });
  const r = plain(await ext.dispatchTool('easyeda_inspect_pcb', { summary_only: true }));
  assert.deepEqual(calls, [1, 2, 12, undefined]);
  assert.equal(r.pads_count, 1);
});

test('polygon outlines: a closed ring gets no closing segment, an open one of three points does', async () => {
  const regions = [
    prim({ PrimitiveId: 'closed', Layer: 11, Polygon: [0, 0, 100, 0, 100, 100, 0.0005, 0] }),
    prim({ PrimitiveId: 'open', Layer: 'BoardOutLine', Polygon: { source: [{ x: 0, y: 0 }, [50, 0], 50, 50] } }),
    prim({ PrimitiveId: 'two', Layer: 11, Polygon: [0, 0, 10, 0] }),
    prim({ PrimitiveId: 'silk', Layer: 3, Polygon: [0, 0, 10, 0, 10, 10] })
  ];
  const { ext } = loadExtension({ eda: board({ regions }) });
  const r = plain(await ext.dispatchTool('easyeda_inspect_pcb', { summary_only: true }));
  assert.deepEqual(r.board_outline.map((s) => [s.id, s.x1, s.y1, s.x2, s.y2, s.width]), [
    ['closed', 0, 0, 100, 0, 0.15], ['closed', 100, 0, 100, 100, 0.15], ['closed', 100, 100, 0.0005, 0, 0.15],
    ['open', 0, 0, 50, 0, 0.15], ['open', 50, 0, 50, 50, 0.15], ['open', 50, 50, 0, 0, 0.15],
    ['two', 0, 0, 10, 0, 0.15]
  ]);
});

test('filters: layer, net, reference and the area in mil or millimetres', async () => {
  const { ext } = loadExtension({ eda: board(sample) });
  const ids = (r) => ({ c: r.components.map((x) => x.id), p: r.pads.map((x) => x.id), t: r.tracks.map((x) => x.id), v: r.vias.map((x) => x.id), z: r.pours.map((x) => x.id) });
  const rows = [
    [{ layer: 'F.Cu' }, { c: ['c1'], p: ['c1e1', 'p9'], t: ['t1', 'l1'], v: ['v1'], z: ['z1', 'z2'] }],
    [{ layers: ['B.Cu'] }, { c: ['c2'], p: ['p9'], t: ['t2'], v: ['v1'], z: [] }],
    [{ nets: 'VCC' }, { c: ['c1', 'c2'], p: ['p9'], t: ['t2'], v: [], z: ['z2'] }],
    [{ references: 'R1' }, { c: ['c1'], p: ['c1e1'], t: ['t1', 't2', 'l1'], v: ['v1'], z: ['z1', 'z2'] }],
    [{ bbox: { min_x: 0, min_y: 0, max_x: 150, max_y: 150 } }, { c: ['c1'], p: ['c1e1'], t: ['t1', 'l1'], v: ['v1'], z: ['z1', 'z2'] }],
    [{ bbox: { x: 150, y: 150, width: -150, height: -150 } }, { c: ['c1'], p: ['c1e1'], t: ['t1', 'l1'], v: ['v1'], z: ['z1', 'z2'] }],
    [{ bbox: { min_x_mm: 0, min_y_mm: 0, max_x_mm: 2.3, max_y_mm: 2.3 } }, { c: [], p: ['c1e1'], t: ['t1', 'l1'], v: ['v1'], z: ['z1', 'z2'] }],
    [{ units: 'mm', bbox: { x: 2, y: 2, width: 1, height: 1 } }, { c: ['c1'], p: ['c1e1'], t: [], v: [], z: [] }],
    // One "_mm" key makes the plain keys millimetres too.
    [{ bbox: { x: 12.5, y: 12.5, width_mm: 0.1, height: 0.2 } }, { c: [], p: ['p9'], t: [], v: [], z: [] }],
    [{ bbox: { x: 490, y: 490, width_mm: 0.1, height: 5 } }, { c: [], p: [], t: [], v: [], z: [] }]
  ];
  for (const [args, want] of rows) assert.deepEqual(ids(plain(await ext.dispatchTool('easyeda_inspect_pcb', args))), want, JSON.stringify(args));
  // An area without its far edges is no filter: nothing is dropped, no lists are added.
  const loose = plain(await ext.dispatchTool('easyeda_inspect_pcb', { bbox: { x: 0, y: 0 } }));
  assert.equal(loose.components_count, 2);
  assert.equal('pads' in loose, false);
  // The outline is never filtered.
  assert.equal(plain(await ext.dispatchTool('easyeda_inspect_pcb', { nets: 'none' })).board_outline.length, 6);
});

test('the design-rule probe asks modules and methods in order and keeps the first object', async () => {
  const asked = [];
  const ask = (name, answer) => () => { asked.push(name); if (answer instanceof Error) throw answer; return answer; };
  const eda = board({}, {
    pcb_DesignRule: { getDesignRule: ask('DesignRule.getDesignRule', null), getRules: ask('DesignRule.getRules', new Error('no')) },
    pcb_Drc: { getDesignRules: ask('Drc.getDesignRules', 'text'), getCurrentDesignRule: ask('Drc.getCurrentDesignRule', { clearance: 6 }), getRule: ask('Drc.getRule', { late: 1 }) },
    dmt_Pcb: { getRules: ask('Pcb.getRules', { never: 1 }) }
  });
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_inspect_pcb', { summary_only: true }));
  assert.deepEqual(asked, ['DesignRule.getDesignRule', 'DesignRule.getRules', 'Drc.getDesignRules', 'Drc.getCurrentDesignRule']);
  assert.deepEqual(r.board_design_rules, { clearance: 6 });
  assert.deepEqual(Object.keys(r).slice(-2), ['board_outline', 'board_design_rules']);
});

test('a missing PCB is refused; one failing read leaves the others; outside the host lists are empty', async () => {
  const sheet = fakeEda({ dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 1, uuid: 's', title: 'Sheet' } }, dmt_Project: { getCurrentProjectInfo: {} } });
  const refused = plain(await loadExtension({ eda: sheet }).ext.dispatchTool('easyeda_inspect_pcb', {}));
  assert.equal(refused.ok, false);
  assert.equal(refused.error, 'No PCB document is open (active document: Sheet, documentType: 1). Open the project and its PCB in EasyEDA Pro.');

  const broken = board({ ...sample, tracks: () => { throw new Error('tracks gone'); } });
  const r = plain(await loadExtension({ eda: broken }).ext.dispatchTool('easyeda_inspect_pcb', { summary_only: true }));
  assert.deepEqual([r.ok, r.tracks_count, r.vias_count, r.components_count], [true, 1, 1, 2]);

  const outside = plain(await loadExtension().ext.dispatchTool('easyeda_inspect_pcb', { summary_only: true }));
  assert.deepEqual(outside, { ok: true, units: 'mil', active_document: 'EasyEDA-Pro', components_count: 0, pads_count: 0, tracks_count: 0, vias_count: 0, pours_count: 0, board_outline: [] });
});
