// Schematic editing on a fake sheet that keeps its components and wires.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeEda, loadExtension, plain } = require('./harness');

function sheetHost(initial = {}, over = {}) {
  const st = { comps: [], wires: [], pins: {}, labels: [], ...JSON.parse(JSON.stringify(initial)) };
  let next = 1;
  const newId = (p) => `${p}${next++}`;
  const modules = {
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 1, uuid: 'p1', title: 'Sheet', tabId: 't' } },
    dmt_Project: { getCurrentProjectInfo: { data: [{ schematic: { page: [{ uuid: 'p1' }] } }] } },
    dmt_EditorControl: { zoomToAllPrimitives: true },
    sch_PrimitiveComponent: {
      // Snapshots, like the host's primitive objects.
      getAll: () => JSON.parse(JSON.stringify(st.comps)),
      create: (device, x, y, sub, rotation) => {
        const id = newId('c');
        const c = { primitiveId: id, device, x, y, rotation };
        st.comps.push(c);
        // Pins of a two-pin part, 100 mil apart.
        st.pins[id] = [{ primitiveId: `${id}p1`, pinNumber: '1', pinName: 'A', x, y }, { primitiveId: `${id}p2`, pinNumber: '2', pinName: 'K', x: x + 100, y: y + 50 }];
        return c;
      },
      modify: (id, props) => { const c = st.comps.find((r) => r.primitiveId === id); if (c) Object.assign(c, props); return true; },
      getAllPinsByPrimitiveId: (id) => st.pins[id] || [],
      delete: (ids) => { st.comps = st.comps.filter((c) => !ids.includes(c.primitiveId)); return true; },
      createNetFlag: true
    },
    sch_PrimitivePin: { getByPrimitiveId: { y: -40 }, modify: true },
    sch_PrimitiveWire: {
      getAll: () => st.wires,
      create: (line, net) => { const w = { primitiveId: newId('w'), line, net }; st.wires.push(w); return w; },
      modify: () => false,
      delete: (ids) => { st.wires = st.wires.filter((w) => !ids.includes(w.primitiveId)); return true; }
    },
    sch_PrimitiveNetLabel: { create: (x, y, net) => { st.labels.push([x, y, net]); return true; } },
    lib_Device: { search: (key) => [{ uuid: `dev-${key}` }] }
  };
  for (const [path, fn] of Object.entries(over)) {
    const [mod, method] = path.split('.');
    if (fn === null) delete modules[mod][method];
    else modules[mod][method] = fn(st, newId);
  }
  return { eda: fakeEda(modules), st };
}

async function edit(host, args) {
  return plain(await loadExtension({ eda: host.eda }).ext.dispatchTool('easyeda_edit_schematic', args));
}
const calls = (eda, name) => plain(eda.__calls.filter((c) => c[0] === name).map((c) => c.slice(1)));

test('placements, units, auto placement, pin connections by number and by name', async () => {
  const host = sheetHost();
  const r = await edit(host, {
    units: 'mm',
    add_components: [{ reference: 'R1', value: '10k', x: 10, y: 0 }, { reference: 'R9', auto_place: true }, { reference: 'R8', near_reference: 'R1' }, 'junk'],
    connect_pins: [{ from: 'R1.1', to: 'R1.K', net: 'N1' }, { from: 'R1.2', to: 'R5.1' }]
  });
  assert.equal(r.placed_components, 1);
  assert.deepEqual(calls(host.eda, 'sch_PrimitiveComponent.create'), [['dev-10k', 393.701, 0, null, 0, false]]);
  assert.deepEqual(calls(host.eda, 'sch_PrimitiveComponent.modify'), [['c1', { designator: 'R1', name: '10k', uniqueId: 'uid_R1' }]]);
  assert.deepEqual(r.placed_component_details[0].pins.map((p) => p.id), ['c1p1', 'c1p2']);
  // R1.1 at (393.701, 0), R1.K at (493.701, 50): an L going horizontally first.
  assert.deepEqual(calls(host.eda, 'sch_PrimitiveWire.create'), [[[393.701, 0, 493.701, 0, 493.701, 50], 'N1']]);
  assert.equal(r.placed_wires, 1);

  const mil = sheetHost();
  await edit(mil, { components: [{ ref: 'R2', x_mm: 10, y: 5, rotation_deg: 90 }] });
  assert.deepEqual(calls(mil.eda, 'sch_PrimitiveComponent.create')[0].slice(1), [393.7008, 5, null, 90, false]);

  // Pins of existing parts are read for connections; equal y gives two points.
  const existing = sheetHost({ comps: [{ primitiveId: 'a', designator: 'R1' }, { primitiveId: 'b', designator: 'R2' }],
    pins: { a: [{ primitiveId: 'a1', pinNumber: '1', x: 0, y: 0 }], b: [{ primitiveId: 'b2', pinNumber: '2', pinName: 'OUT', x: 100, y: 0 }] } });
  const re = await edit(existing, { operations: [{ op: 'connect_pins', from: 'R1.1', to: 'R2.OUT' }, { op: 'other', from: 'R1.1', to: 'R2.2' }] });
  assert.deepEqual(calls(existing.eda, 'sch_PrimitiveWire.create'), [[[0, 0, 100, 0], null]]);
  assert.equal(re.placed_wires, 1);
});

test('pins, net flags, deletion, wires and labels, in order, with their counts', async () => {
  const host = sheetHost();
  const r = await edit(host, {
    modify_pins: [{ pin_id: 'p1' }, { id: 'p2', no_connected: false, y: -7 }, {}],
    add_netflags: [{ net: 'AGND', x: 1, y: 2 }, { identification: 'Power' }, { name: '3V3', type: 'Ground', rotation: 90, mirror: true }, {}],
    delete_primitives: ['x1', { primitive_id: 'x2' }], delete_ids: [{ id: 'x3' }, ''],
    add_wires: [{ points: [0, 0, 10, 0], net: 'A' }, { x1: 1, y1: 2, x2: 3, y2: 4 }],
    labels: [{ x: 5, y: 6, net: 'L1' }], power_ports: [{ x: 7, y: 8 }]
  });
  assert.deepEqual(calls(host.eda, 'sch_PrimitivePin.modify'), [['p1', { noConnected: true, y: 40 }], ['p2', { noConnected: false, y: 7 }]]);
  assert.equal(r.modified_pins, 3);
  assert.deepEqual(calls(host.eda, 'sch_PrimitiveComponent.createNetFlag'), [
    ['Ground', 'AGND', 1, 2, 0, false], ['Power', 'VCC', 0, 0, 0, false], ['Ground', '3V3', 0, 0, 90, true], ['Ground', 'GND', 0, 0, 0, false]
  ]);
  assert.deepEqual([r.placed_netflags, r.added_netflags, r.deleted_primitives], [4, 4, 3]);
  assert.deepEqual(calls(host.eda, 'sch_PrimitiveWire.delete'), [[['x1', 'x2', 'x3']]]);
  assert.deepEqual(calls(host.eda, 'sch_PrimitiveWire.create'), [[[0, 0, 10, 0], 'A'], [[1, 2, 3, 4], null]]);
  assert.deepEqual(host.st.labels, [[5, 6, 'L1'], [7, 8, 'NET']]);
  assert.deepEqual([r.placed_wires, r.placed_labels], [2, 2]);
  const order = host.eda.__calls.map((c) => c[0]).filter((n) => /modify$|createNetFlag|delete|Wire.create|NetLabel.create/.test(n));
  assert.deepEqual([...new Set(order)], ['sch_PrimitivePin.modify', 'sch_PrimitiveComponent.createNetFlag', 'sch_PrimitiveComponent.delete',
    'sch_PrimitiveWire.delete', 'sch_PrimitiveWire.create', 'sch_PrimitiveNetLabel.create']);
  // Without createNetFlag a net label stands in.
  const noFlags = sheetHost({}, { 'sch_PrimitiveComponent.createNetFlag': null });
  await edit(noFlags, { add_netflags: [{ net: 'GND', x: 3, y: 4 }] });
  assert.deepEqual(noFlags.st.labels, [[3, 4, 'GND']]);
});

test('a moved component drags wire ends within 5 mil of its old pins', async () => {
  const host = sheetHost({
    comps: [{ primitiveId: 'r', designator: 'R1', x: 0, y: 0 }],
    pins: { r: [{ primitiveId: 'r1', pinNumber: '1', x: 0, y: 0 }, { primitiveId: 'r2', pinNumber: '2', x: 100, y: 0 }] },
    wires: [
      { primitiveId: 'near', line: [3, 4, 50, 50, -200, 0], net: 'A' },
      { primitiveId: 'far', line: [[100, 5.1], [300, 0]], net: 'B' },
      { primitiveId: 'both', line: [[0, 0], [100, 0]], net: 'C' }
    ]
  }, {
    // The host moves the pins with the component.
    'sch_PrimitiveComponent.modify': (st) => (id, props) => {
      if (props.x !== undefined) st.pins[id] = st.pins[id].map((p) => ({ ...p, x: p.x + props.x, y: p.y + props.y }));
      return true;
    }
  });
  const r = await edit(host, { modify_components: [{ reference: 'R1', x: 1000, y: 500, preserve_connections: true }] });
  assert.equal(r.modified_components, 1);
  assert.deepEqual(r.rubber_banded_wires.map((w) => [w.id, w.net, w.pin, w.x1, w.y1, w.x2, w.y2]), [
    ['near', 'A', 'R1.1', 1000, 500, -200, 0], ['both', 'C', 'R1.2', 1000, 500, 1100, 500]
  ]);
  assert.deepEqual(plain(host.st.wires.map((w) => [w.primitiveId, w.line])), [
    ['far', [[100, 5.1], [300, 0]]], ['w1', [1000, 500, 50, 50, -200, 0]], ['w2', [1000, 500, 1100, 500]]
  ]);
});

test('wire modifications: a refused modify recreates the wire once; a failing create keeps it', async () => {
  const host = sheetHost({ wires: [{ primitiveId: 'w0', line: [0, 0, 5, 0], net: 'OLD' }] });
  const r = await edit(host, { modify_wires: [{ id: 'w0', net: 'NEW' }, { wire_id: 'missing', net: 'X' }, { net: 'no id' }] });
  assert.deepEqual([r.modified_wires, r.modified_wire_ids], [1, ['w1']]);
  assert.deepEqual(plain(host.st.wires), [{ primitiveId: 'w1', line: [0, 0, 5, 0], net: 'NEW' }]);

  const accepting = sheetHost({ wires: [{ primitiveId: 'w0', line: [0, 0, 5, 0] }] }, { 'sch_PrimitiveWire.modify': () => () => true });
  const ra = await edit(accepting, { modify_wires: [{ id: 'w0', points: [1, 1, 2, 2] }] });
  assert.deepEqual(calls(accepting.eda, 'sch_PrimitiveWire.modify'), [['w0', { line: [1, 1, 2, 2] }]]);
  assert.deepEqual(ra.modified_wire_ids, ['w0']);

  const failing = sheetHost({ wires: [{ primitiveId: 'w0', line: [0, 0, 5, 0], net: 'OLD' }] }, { 'sch_PrimitiveWire.create': () => () => { throw new Error('no wire'); } });
  const rf = await edit(failing, { modify_wires: [{ id: 'w0', net: 'NEW' }] });
  assert.deepEqual([rf.modified_wires, rf.errors], [0, [{ id: 'w0', error: 'no wire' }]]);
  assert.deepEqual(plain(failing.st.wires.map((w) => w.primitiveId)), ['w0']);
});

test('a footprint change recreates the component from its LCSC part, and keeps it when that fails', async () => {
  const base = { comps: [{ primitiveId: 'r', designator: 'R1', name: '10k', footprint: 'R0603', supplierId: 'C25804', uniqueId: 'g1', x: 10, y: -20, rotation: 0 }] };
  const host = sheetHost(base);
  const r = await edit(host, { modify_components: [{ reference: 'R1', footprint: 'R0805' }] });
  assert.deepEqual(calls(host.eda, 'sch_PrimitiveComponent.create'), [['dev-C25804', 10, 20, null, 0, false, true, true]]);
  assert.deepEqual(plain(host.st.comps.map((c) => [c.primitiveId, c.designator, c.name, c.uniqueId])), [['c1', 'R1', '10k', 'g1']]);
  assert.equal(r.modified_components, 1);

  const failing = sheetHost(base, { 'sch_PrimitiveComponent.create': () => () => { throw new Error('no device'); } });
  const rf = await edit(failing, { modify_components: [{ reference: 'R1', rotation: 90 }] });
  assert.deepEqual(rf.errors, [{ id: 'r', error: 'no device' }]);
  assert.deepEqual(plain(failing.st.comps.map((c) => c.primitiveId)), ['r']);

  // The host places the replacement but will not label it (a throw or a false answer):
  // the new part goes again, the original stays, and the answer says so.
  for (const refuse of [() => { throw new Error('locked'); }, () => false]) {
    const unlabelled = sheetHost(base, {
      'sch_PrimitiveComponent.modify': (st) => (id, props) => {
        if (id !== 'r') return refuse();
        Object.assign(st.comps.find((c) => c.primitiveId === id), props);
        return true;
      }
    });
    const ru = await edit(unlabelled, { modify_components: [{ reference: 'R1', rotation: 90 }] });
    assert.deepEqual(plain(unlabelled.st.comps.map((c) => [c.primitiveId, c.designator])), [['r', 'R1']]);
    assert.equal(ru.errors.length, 1);
    assert.equal(ru.errors[0].id, 'r');
    assert.match(ru.errors[0].error, /removed and the original is kept/);
  }
  const stuck = sheetHost(base, {
    'sch_PrimitiveComponent.modify': () => (id) => id === 'r',
    'sch_PrimitiveComponent.delete': () => () => false
  });
  const rs = await edit(stuck, { modify_components: [{ reference: 'R1', rotation: 90 }] });
  assert.match(rs.errors[0].error, /unlabelled replacement c1 could not be removed/);

  // Without a device or an LCSC part nothing is guessed: only modify ran.
  const unknown = sheetHost({ comps: [{ primitiveId: 'r', designator: 'R1', footprint: 'R0603' }] });
  await edit(unknown, { modify_components: [{ reference: 'R1', footprint: 'R0805' }] });
  assert.deepEqual(calls(unknown.eda, 'sch_PrimitiveComponent.create'), []);
  assert.deepEqual(calls(unknown.eda, 'sch_PrimitiveComponent.modify'), [['r', { footprint: 'R0805' }]]);

  const outside = plain(await loadExtension().ext.dispatchTool('easyeda_edit_schematic', { add_components: [{ x: 1 }] }));
  assert.deepEqual([outside.ok, outside.placed_components], [true, 0]);
});
