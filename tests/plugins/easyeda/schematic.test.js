// Library search and schematic inspection: the device record, the component
// and wire records, net hydration, filters and the page handling.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeEda, loadExtension, prim, plain } = require('./harness');

test('library search: device record sources and defaults; no host search; a failing search is a tool error', async () => {
  const eda = fakeEda({
    lib_Device: {
      search: (q) => {
        if (q === 'boom') throw new Error('search failed');
        return [
          { uuid: 'd1', libraryUuid: 'L1', symbolUuid: 's1', footprintUuid: 'f1', title: 'R 10k', supplierPart: 'C1',
            footprintTitle: 'R0603', jlcpcbPartClass: 'Basic', stock: '120' },
          { uuid: 'd2', library_uuid: 'L2', symbol_uuid: 's2', footprint_uuid: 'f2', name: 'Named', supplierId: 'C2',
            package: 'SOT-23', stock: 'n/a' },
          { uuid: 'd3', lcsc: 'C3', title: '', name: 'Fallback name' }
        ];
      }
    }
  });
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_search_library', { query: 'res', library_uuid: 'LX' }));
  assert.deepEqual(eda.__calls[0], ['lib_Device.search', 'res', 'LX']);
  assert.deepEqual(r, {
    ok: true, query: 'res', count: 3,
    devices: [
      { uuid: 'd1', library_uuid: 'L1', symbol_uuid: 's1', footprint_uuid: 'f1', title: 'R 10k', lcsc: 'C1', footprint: 'R0603', library_type: 'Basic', stock: 120 },
      { uuid: 'd2', library_uuid: 'L2', symbol_uuid: 's2', footprint_uuid: 'f2', title: 'Named', lcsc: 'C2', footprint: 'SOT-23', library_type: 'Extended', stock: 0 },
      { uuid: 'd3', library_uuid: '', symbol_uuid: '', footprint_uuid: '', title: 'Fallback name', lcsc: 'C3', footprint: '', library_type: 'Extended', stock: 0 }
    ]
  });
  await assert.rejects(ext.dispatchTool('easyeda_search_library', { query: 'boom' }), /search failed/);
  const none = loadExtension({ eda: fakeEda({}) }).ext;
  assert.deepEqual(plain(await none.dispatchTool('easyeda_search_library', { query: 'x' })), { ok: true, query: 'x', count: 0, devices: [] });
});

// A fake host with schematic pages; each page has components, pins per
// component id and wires.
function schHost(pages, { start = 'page-1', netlist = null, failWires = false } = {}) {
  let current = start;
  const project = {
    data: [{ pcb: { uuid: 'pcb-1' }, schematic: { page: Object.keys(pages).map((uuid) => ({ uuid, name: pages[uuid].name, title: pages[uuid].title, titleBlockData: { x: 1 } })) } }]
  };
  const docOf = (uuid) => (uuid === 'start' ? { documentType: -1, tabId: 'tab_page1' } : { documentType: 1, uuid, title: pages[uuid].title, tabId: `t-${uuid}` });
  const all = () => Object.values(pages).flatMap((p) => p.components);
  const pins = Object.assign({}, ...Object.values(pages).map((p) => p.pins || {}));
  const modules = {
    dmt_SelectControl: { getCurrentDocumentInfo: () => Promise.resolve(docOf(current)) },
    dmt_Project: { getCurrentProjectInfo: () => Promise.resolve(project) },
    dmt_EditorControl: { openDocument: (uuid) => { if (pages[uuid]) current = uuid; return Promise.resolve(true); } },
    sch_PrimitiveComponent: {
      getAll: (_unused, allPages) => Promise.resolve(allPages ? all() : (pages[current] ? pages[current].components : [])),
      getAllPinsByPrimitiveId: (id) => Promise.resolve(pins[id] || [])
    },
    sch_PrimitiveWire: { getAll: () => failWires ? Promise.reject(new Error('wires gone')) : Promise.resolve(pages[current] ? pages[current].wires : []) },
    sys_Log: { add: null }
  };
  if (netlist) modules.sch_Netlist = { getNetlist: netlist };
  return fakeEda(modules);
}

function part(id, ref, value, x, y, extra = {}) {
  return { primitiveId: id, uniqueId: `u-${id}`, componentType: 'part', designator: ref, name: value, x, y, ...extra };
}
function pin(id, number, x, y, net = '') {
  return { primitiveId: id, pinNumber: number, pinName: `P${number}`, x, y, net };
}
function wire(id, line, net = '') {
  return { primitiveId: id, line, net };
}

const hydrationPage = {
  title: 'Main',
  components: [
    { primitiveId: 'flag', uniqueId: 'u-flag', componentType: 'netflag', designator: '', name: 'GND', x: 0, y: 0 },
    part('r1', 'R1', '10k', 100, -20),
    part('u1', 'U1', 'MCU', 600, 0)
  ],
  pins: {
    r1: [pin('r1p1', 1, 100, -40), pin('r1p2', 2, 300, 0)],
    u1: [pin('u1p1', 1, 600, 0, 'SIG'), pin('u1p2', 2, 400, 301)]
  },
  wires: [
    wire('w1', [0, 0, 50, 0]),
    wire('w2', [[50, 1.5], [50, 40]]),
    wire('w3', [{ x: 51, y: 40 }, { x: 100, y: 40 }]),
    wire('w4', [300, 300, 400, 300], 'VCC'),
    wire('w5', [400, 300, 500, 300], '3V3'),
    wire('w6', [600, 0, 700, 0])
  ]
};

test('net hydration: flags, wire chains, opposite-sign y, named wires, pins from wires', async () => {
  const eda = schHost({ 'page-1': hydrationPage });
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_inspect_schematic', {}));
  const nets = Object.fromEntries(r.wires.map((w) => [w.id, w.net]));
  assert.deepEqual(nets, { w1: 'GND', w2: 'GND', w3: 'GND', w4: 'VCC', w5: '3V3', w6: 'SIG' });
  const pinNets = Object.fromEntries(r.components.flatMap((c) => c.pins.map((p) => [p.id, p.net])));
  // r1p1 at y -40 meets w3's vertex at y 40; u1p2 lies on w4/w5's shared end.
  assert.deepEqual(pinNets, { r1p1: 'GND', r1p2: '', u1p1: 'SIG', u1p2: 'VCC' });
  assert.equal(r.unnamed_wires_count, 0);
  assert.equal(r.named_nets_count, 4);
  assert.deepEqual(r.wires[1].line, [[50, 1.5], [50, 40]], 'the host line is kept as given');
});

test('hydration gives the same nets when run directly on records', () => {
  const { t } = loadExtension();
  const comps = [{ component_type: 'power', reference: '', value: '', net: '+5V', x: 0, y: 0, pins: [] }];
  const wires = [{ id: 'a', net: '', line: [0, 0, 10, 0] }, { id: 'b', net: '', line: [10, 2, 20, 2] }, { id: 'c', net: '', line: [20, 4.5, 30, 4.5] }];
  t.hydrateNets(comps, wires);
  assert.deepEqual(wires.map((w) => w.net), ['+5V', '+5V', '']);
});

test('component and wire records, summary and include flags', async () => {
  const page = {
    title: 'Sheet A',
    components: [
      part('r1', 'R1', '={Value}', 10, 20, { otherProperty: { Value: '4k7' }, footprint: { title: 'R0603' }, supplierId: 'C23', manufacturer: 'Yageo', manufacturerId: 'RC0603', rotation: 90 }),
      { primitiveId: 'fr', designator: 'FRAME1', x: 0, y: 0 },
      { primitiveId: 'sub', componentType: 'SubCircuit', designator: 'S1', name: 'Block', footprint: 'none' }
    ],
    pins: { r1: [pin('r1p1', 1, 10, 20, 'N1')] },
    wires: [wire('w1', [10, 20, 30, 20]), wire('w2', [500, 500, 600, 500])]
  };
  const eda = schHost({ 'page-1': page });
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_inspect_schematic', { include_other_property: true }));
  assert.deepEqual(Object.keys(r), ['ok', 'active_document', 'project', 'document', 'components_count', 'wires_count',
    'unnamed_wires_count', 'named_nets_count', 'subcircuit_components', 'subcircuit_components_count', 'components', 'wires', 'netlist']);
  assert.equal(r.active_document, 'Sheet A');
  assert.equal(r.project.data[0].schematic.page[0].titleBlockData, undefined);
  assert.deepEqual(r.components[0], {
    id: 'r1', unique_id: 'u-r1', component_type: 'part', reference: 'R1', value: '4k7', footprint: 'R0603', lcsc: 'C23',
    manufacturer: 'Yageo', manufacturer_part: 'RC0603', net: '', x: 10, y: 20, rotation: 90, on_active_sheet: true,
    pins: [{ id: 'r1p1', number: '1', name: 'P1', x: 10, y: 20, rotation: 0, net: 'N1', no_connected: false }],
    other_property: { Value: '4k7' }, raw_value: '={Value}'
  });
  assert.deepEqual(r.components.map((c) => c.reference), ['R1', 'FRAME1', 'S1']);
  assert.deepEqual(r.subcircuit_components, [{ id: 'sub', reference: 'S1', value: 'Block', footprint: 'none' }]);
  assert.deepEqual(r.wires.map((w) => [w.id, w.net]), [['w1', 'N1'], ['w2', '']]);
  assert.equal(r.unnamed_wires_count, 1);
  assert.deepEqual(r.netlist, {});

  const summary = plain(await ext.dispatchTool('easyeda_inspect_schematic', { summary_only: true }));
  assert.equal('components' in summary || 'wires' in summary || 'netlist' in summary, false);
  assert.equal(summary.components_count, 3);
  assert.equal(summary.wires_count, 2);
  assert.equal(summary.subcircuit_components_count, 1);

  const noPins = plain(await ext.dispatchTool('easyeda_inspect_schematic', { include_pins: false, include_wires: false }));
  assert.equal(noPins.components.some((c) => 'pins' in c), false);
  assert.equal('wires' in noPins, false);
  assert.equal(eda.__calls.filter((c) => c[0] === 'sch_PrimitiveComponent.getAllPinsByPrimitiveId').length, 2, 'no pins read for the third call');
});

test('filters: references, types and nets', async () => {
  const eda = schHost({ 'page-1': hydrationPage });
  const { ext } = loadExtension({ eda });
  const rows = [
    [{ references: 'R1' }, ['R1'], 6],
    [{ reference: ['U1', 'R1'] }, ['R1', 'U1'], 6],
    [{ component_type: 'netflag' }, [''], 6],
    [{ nets: 'SIG' }, ['U1'], 1],
    [{ net_filter: ['GND'] }, ['', 'R1'], 3],
    // The reference filter leaves the flag unread, so no wire is on GND.
    [{ nets: 'GND', references: 'U1' }, [], 0]
  ];
  for (const [args, refs, wires] of rows) {
    const r = plain(await ext.dispatchTool('easyeda_inspect_schematic', args));
    assert.deepEqual(r.components.map((c) => c.reference), refs, JSON.stringify(args));
    assert.equal(r.wires.length, wires, JSON.stringify(args));
    assert.equal(r.components_count, refs.length);
  }
});

test('a reference on another page opens that page; symbols that are no parts stay on their page', async () => {
  const pages = {
    'page-1': { title: 'Power', components: [part('r1', 'R1', '1k', 0, 0), { primitiveId: 'pf', componentType: 'netflag', designator: '#PWR1', name: 'VCC', x: 5, y: 5 }], wires: [] },
    'page-2': { title: 'MCU', components: [part('u7', 'U7', 'STM32', 0, 0)], pins: { u7: [pin('u7p1', 1, 0, 0, 'NRST')] }, wires: [] }
  };
  const eda = schHost(pages);
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_inspect_schematic', { references: 'U7' }));
  assert.equal(r.active_document, 'MCU');
  assert.equal(r.document.uuid, 'page-2');
  assert.deepEqual(r.components.map((c) => [c.reference, c.on_active_sheet, c.pins.length]), [['U7', true, 1]]);

  // With all pages read, the flag of page 1 is left out once page 2 is active.
  const all = plain(await ext.dispatchTool('easyeda_inspect_schematic', { page: 'MCU' }));
  assert.deepEqual(all.components.map((c) => [c.reference, c.on_active_sheet]), [['R1', false], ['U7', true]]);
  const only = plain(await ext.dispatchTool('easyeda_inspect_schematic', { page: 'Power', all_sheets: false }));
  assert.deepEqual(only.components.map((c) => c.reference), ['R1', '#PWR1']);
});

test('the start page answers the empty start-page result', async () => {
  const eda = schHost({ 'page-1': hydrationPage }, { start: 'start' });
  eda.dmt_EditorControl.openDocument = () => Promise.resolve(false);
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_inspect_schematic', { include_pins: false, include_wires: false }));
  assert.deepEqual(Object.keys(r), ['ok', 'active_document', 'project', 'document', 'components_count', 'wires_count', 'components', 'wires', 'netlist']);
  assert.equal(r.active_document, 'Start Page');
  assert.deepEqual([r.components, r.wires, r.netlist], [[], [], {}]);
});

test('the netlist falls back from JLCEDA_PRO to JLCEDA; read failures leave the rest', async () => {
  const asked = [];
  const eda = schHost({ 'page-1': hydrationPage }, {
    failWires: true,
    netlist: (format) => { asked.push(format); if (format === 'JLCEDA_PRO') throw new Error('unknown format'); return { nets: ['GND'] }; }
  });
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_inspect_schematic', { include_netlist: true }));
  assert.deepEqual(asked, ['JLCEDA_PRO', 'JLCEDA']);
  assert.deepEqual(r.netlist, { nets: ['GND'] });
  assert.deepEqual(Object.keys(r).slice(-3), ['netlist', 'components', 'wires']);
  assert.equal(r.ok, true);
  assert.equal(r.wires_count, 0);
  assert.equal(r.components_count, 3);
  assert.ok(eda.__calls.some((c) => c[0] === 'sys_Log.add' && c[1] === '[tesvo-eda-bridge] sch_PrimitiveWire.getAll error: wires gone'));
});

test('outside the host the inspection is an empty schematic', async () => {
  const { ext } = loadExtension();
  const r = plain(await ext.dispatchTool('easyeda_inspect_schematic', {}));
  assert.deepEqual(r, {
    ok: true, active_document: 'EasyEDA-Pro', project: {}, document: {}, components_count: 0, wires_count: 0,
    unnamed_wires_count: 0, named_nets_count: 0, subcircuit_components: [], subcircuit_components_count: 0,
    components: [], wires: [], netlist: {}
  });
  assert.equal(prim({}).constructor, Object);
});

// The rule as written: every pair of wires compared in every pass.
function referenceHydration(components, wires) {
  const match = (a, b, d) => Math.abs(a[0] - b[0]) <= d && (Math.abs(a[1] - b[1]) <= d || Math.abs(Math.abs(a[1]) - Math.abs(b[1])) <= d);
  const verts = wires.map((w) => (typeof w.line[0] === 'number'
    ? w.line.reduce((acc, v, i, arr) => (i % 2 === 0 && i + 1 < arr.length ? [...acc, [arr[i], arr[i + 1]]] : acc), [])
    : w.line.map((p) => (Array.isArray(p) ? p : [p.x, p.y]))));
  const anchors = [];
  const pinAnchors = [];
  for (const c of components) {
    const ref = c.reference || '';
    if (['netflag', 'netport', 'netlabel', 'power'].includes((c.component_type || '').toLowerCase()) || ref.startsWith('#') || ref === 'GND' || ref === 'VCC') {
      const n = c.net || c.value || ref;
      if (n) anchors.push([c.x, c.y, n]);
    } else if (c.net) anchors.push([c.x, c.y, c.net]);
    for (const p of c.pins || []) if (p.net) pinAnchors.push([p.x, p.y, p.net]);
  }
  anchors.push(...pinAnchors);
  const nets = wires.map((w) => w.net || '');
  nets.forEach((n, i) => {
    if (n) return;
    const a = anchors.find((an) => verts[i].some((v) => match(v, an, 2.5)));
    if (a) nets[i] = a[2];
  });
  for (let pass = 0; pass < 50; pass++) {
    let changed = false;
    for (let i = 0; i < wires.length; i++) {
      for (let j = i + 1; j < wires.length; j++) {
        if (!nets[i] === !nets[j]) continue;
        if (verts[i].some((a) => verts[j].some((b) => match(a, b, 2.0)))) {
          if (nets[i]) nets[j] = nets[i];
          else nets[i] = nets[j];
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  const pinNets = [];
  for (const c of components) {
    for (const p of c.pins || []) {
      if (p.net) { pinNets.push(p.net); continue; }
      const wi = wires.findIndex((w, i) => nets[i] && verts[i].some((v) => match([p.x, p.y], v, 2.5)));
      const a = wi >= 0 ? null : anchors.find((an) => match([p.x, p.y], an, 2.5));
      pinNets.push(wi >= 0 ? nets[wi] : a ? a[2] : '');
    }
  }
  return { wires: nets, pins: pinNets };
}

test('hydration with its spatial grid gives exactly the nets of the pair rule on random schematics', () => {
  const { t } = loadExtension();
  let seed = 12345;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  // Coordinates on a coarse lattice with small jitter, so wires touch, nearly
  // touch, and meet mirrored y values.
  const coord = () => Math.round(rnd() * 12) * 10 * (rnd() < 0.2 ? -1 : 1) + (rnd() < 0.3 ? (rnd() - 0.5) * 6 : 0);
  for (let round = 0; round < 60; round++) {
    const wires = [];
    const nWires = 5 + Math.floor(rnd() * 60);
    for (let i = 0; i < nWires; i++) {
      const pts = 2 + Math.floor(rnd() * 3);
      const flat = [];
      for (let k = 0; k < pts; k++) flat.push(coord(), coord());
      const net = rnd() < 0.15 ? `N${Math.floor(rnd() * 4)}` : '';
      wires.push({ id: `w${i}`, net, line: rnd() < 0.5 ? flat : flat.reduce((acc, v, i2) => (i2 % 2 ? acc : [...acc, [v, flat[i2 + 1]]]), []) });
    }
    const components = [];
    const nComps = Math.floor(rnd() * 10);
    for (let i = 0; i < nComps; i++) {
      const flag = rnd() < 0.4;
      const pins = [];
      for (let k = 0; k < 3; k++) pins.push({ id: `p${i}-${k}`, x: coord(), y: coord(), net: rnd() < 0.2 ? `P${k}` : '' });
      components.push({ component_type: flag ? 'netflag' : 'part', reference: flag ? '' : `R${i}`, value: flag ? `F${i}` : '1k', net: '', x: coord(), y: coord(), pins: flag ? [] : pins });
    }
    const want = referenceHydration(JSON.parse(JSON.stringify(components)), JSON.parse(JSON.stringify(wires)));
    t.hydrateNets(components, wires);
    assert.deepEqual(wires.map((w) => w.net), want.wires, `round ${round}`);
    assert.deepEqual(components.flatMap((c) => c.pins.map((p) => p.net)), want.pins, `round ${round}`);
  }
});
