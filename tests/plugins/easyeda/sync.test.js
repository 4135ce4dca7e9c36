// Schematic to board synchronisation: the dry-run report and a real run.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeEda, loadExtension, plain } = require('./harness');

function syncHost({ sch = [], pins = {}, wires = [], comps = [], pads = [], tracks = [], sync = {} } = {}) {
  let current = 'p1';
  const docs = { p1: { documentType: 1, uuid: 'p1', title: 'Sheet', tabId: 't1' }, 'pcb-1': { documentType: 3, uuid: 'pcb-1', title: 'Board', tabId: 't2' } };
  return fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: () => docs[current] },
    dmt_Project: { getCurrentProjectInfo: { data: [{ pcb: { uuid: 'pcb-1' }, schematic: { page: [{ uuid: 'p1' }] } }] } },
    dmt_EditorControl: { openDocument: (uuid) => { if (docs[uuid]) current = uuid; return true; } },
    sch_PrimitiveComponent: { getAll: () => sch, getAllPinsByPrimitiveId: (id) => pins[id] || [], modify: true },
    sch_PrimitiveWire: { getAll: wires, modify: true },
    pcb_PrimitiveComponent: { getAll: comps, modify: true },
    pcb_PrimitivePad: { getAll: (layer) => (layer === 1 ? pads : []), modify: (id) => id !== 'bad-pad' },
    pcb_PrimitiveTrack: { getAll: tracks },
    ...sync
  });
}

const part = (id, ref, extra = {}) => ({ primitiveId: id, componentType: 'part', designator: ref, name: '1k', footprint: 'R0603', ...extra });

test('dry run: blockers, components to add and remove, mismatches, pad nets, orphans and wire nets', async () => {
  const eda = syncHost({
    sch: [
      part('s1', 'R1', { uniqueId: 'g1' }), part('s2', 'R?'), part('s3', 'RX'), part('s4', ''), part('s5', 'C2', { footprint: '' }),
      part('s6', 'U3', { footprint: 'SOIC-8' }),
      { primitiveId: 'f1', componentType: 'netflag', designator: '', name: 'GND' }, { primitiveId: 'pw', designator: '#PWR01', name: 'VCC' },
      { primitiveId: 'sub', componentType: 'subcircuit', designator: 'S1', name: 'Block', footprint: '' }
    ],
    pins: { s1: [{ primitiveId: 'r1p1', pinNumber: 1, x: 0, y: 0, net: 'N1' }, { primitiveId: 'r1p2', pinNumber: 2, x: 100, y: 0, net: '' }] },
    wires: [{ primitiveId: 'w1', line: [300, 300, 400, 300], net: 'N1' }, { primitiveId: 'w9', line: [100, 0, 200, 0], net: '' }],
    comps: [{ primitiveId: 'b1', designator: 'R1', footprint: 'R0805', uniqueId: 'g9' }, { primitiveId: 'b2', designator: 'R77', footprint: 'R0402' }],
    pads: [{ primitiveId: 'b1e1', padNumber: '1', net: 'OLD', layer: 1 }, { primitiveId: 'b1e2', padNumber: '2', net: 'P2', layer: 1 }],
    tracks: [{ primitiveId: 't1', net: 'GONE', layer: 'TopLayer' }, { primitiveId: 't2', net: 'N1', layer: 'TopLayer' }]
  });
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_sync_sch_to_pcb', { dry_run: true }));
  assert.deepEqual(r, {
    ok: true, dry_run: true, synced: false, ready_to_sync: false, active_document: 'Board',
    components_to_add: [{ reference: 'C2', value: '1k', footprint: '' }, { reference: 'U3', value: '1k', footprint: 'SOIC-8' }],
    components_to_remove: [{ reference: 'R77', footprint: 'R0402' }],
    footprint_mismatches: [{ reference: 'R1', schematic_footprint: 'R0603', pcb_footprint: 'R0805' }],
    unique_id_mismatches: [{ reference: 'R1', schematic_id: 's1', pcb_id: 'b1', schematic_unique_id: 'g1', pcb_unique_id: 'g9' }],
    subcircuit_fatal_errors: [{ reference: 'S1', id: 'sub', value: 'Block', footprint: '', component_type: 'subcircuit' }],
    unnamed_wire_deltas: [{ wire_id: 'w9', net: 'P2', reference: 'R1', pin: '2' }],
    unannotated_references: ['R?', 'RX', '<empty>'],
    missing_footprints: ['C2'],
    pad_net_deltas: [{ reference: 'R1', pad: '1', pad_id: 'b1e1', old_net: 'OLD', new_net: 'N1' }],
    orphaned_tracks: [{ id: 't1', net: 'GONE', layer: 'TopLayer' }]
  });
  // Without any schematic net no track is an orphan.
  const bare = syncHost({ sch: [part('s1', 'R1')], tracks: [{ primitiveId: 't1', net: 'X', layer: 'TopLayer' }] });
  const rb = plain(await loadExtension({ eda: bare }).ext.dispatchTool('easyeda_sync_sch_to_pcb', { dry_run: true }));
  assert.deepEqual([rb.orphaned_tracks, rb.ready_to_sync], [[], true]);
});

test('a real run repairs, pushes the netlist, syncs through the fallback and resolves templates', async () => {
  const eda = syncHost({
    sch: [part('s1', 'R?'), part('s2', 'R2', { uniqueId: 'g2', name: '4k7' }), { primitiveId: 'sub', componentType: 'SubCircuit', designator: 'S1' }],
    pins: { s2: [{ primitiveId: 'p', pinNumber: 1, x: 0, y: 0, net: 'VIN' }] },
    comps: [{ primitiveId: 'b2', designator: 'R2', uniqueId: 'gX', name: '={Value}' }],
    pads: [{ primitiveId: 'bad-pad', designator: 'R2', padNumber: '1', net: 'OLD', layer: 1 }],
    sync: { pcb_Netlist: { updateFromSchematic: true }, pcb_Net: { setNetlist: true }, pcb_Document: { importChanges: true } }
  });
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_sync_sch_to_pcb', { fix_subcircuit_blocks: true, sync_unique_ids: true, reconcile_net_names: true, push_synthesized_netlist: true }));
  assert.deepEqual(r, {
    ok: true, synced: true, active_document: 'Board',
    unique_id_mismatches: [{ reference: 'R2', schematic_id: 's2', pcb_id: 'b2', schematic_unique_id: 'g2', pcb_unique_id: 'gX' }],
    subcircuit_fatal_errors: [{ reference: 'S1', id: 'sub', value: '', footprint: '', component_type: 'subcircuit' }],
    unnamed_wire_deltas: [],
    pad_net_deltas: [{ reference: 'R2', pad: '1', pad_id: 'bad-pad', old_net: 'OLD', new_net: 'VIN' }],
    fixed_subcircuit_blocks: 1, synced_unique_ids: 1, reconciled_wires: 0, applied_pad_net_deltas: 0, pushed_synthesized_netlist: true
  });
  const call = (name) => plain(eda.__calls.filter((c) => c[0] === name).map((c) => c.slice(1)));
  assert.deepEqual(call('pcb_Net.setNetlist'), [['JLCEDA', { VIN: ['R2.1'] }]]);
  assert.deepEqual(call('pcb_Document.importChanges'), [['pcb-1', true]]);
  assert.equal(call('pcb_Netlist.updateFromSchematic').length, 1);
  assert.deepEqual(call('pcb_PrimitiveComponent.modify'), [['b2', { uniqueId: 'g2' }], ['b2', { name: '4k7', value: '4k7' }]]);

  // The templates flag, the preferred sync method and a failing sync.
  const keep = syncHost({ sch: [part('s2', 'R2', { name: '4k7' })], comps: [{ primitiveId: 'b2', designator: 'R2', name: '={Value}' }], sync: { dmt_Pcb: { syncFromSchematic: true } } });
  const rk = plain(await loadExtension({ eda: keep }).ext.dispatchTool('easyeda_sync_sch_to_pcb', { resolve_value_templates: false }));
  assert.equal(rk.synced, true);
  assert.deepEqual(keep.__calls.filter((c) => c[0] === 'pcb_PrimitiveComponent.modify'), []);
  assert.deepEqual(plain(keep.__calls.find((c) => c[0] === 'dmt_Pcb.syncFromSchematic').slice(1)), ['pcb-1']);
  const failing = syncHost({ sync: { dmt_Pcb: { syncFromSchematic: () => { throw new Error('sync refused'); } } } });
  await assert.rejects(loadExtension({ eda: failing }).ext.dispatchTool('easyeda_sync_sch_to_pcb', {}), /sync refused/);
  const none = plain(await loadExtension({ eda: syncHost() }).ext.dispatchTool('easyeda_sync_sch_to_pcb', {}));
  assert.equal(none.synced, false);
});
