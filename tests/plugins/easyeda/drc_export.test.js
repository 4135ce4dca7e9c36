// The host's design rule check flattened into violation records with
// summaries, filters and the cap; and the manufacturing export.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeEda, loadExtension, plain } = require('./harness');

const pcbDoc = { documentType: 3, uuid: 'pcb-1', title: 'Board', tabId: 't3' };

function drcHost(answer, extra = {}) {
  return fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: pcbDoc },
    dmt_Project: { getCurrentProjectInfo: { data: [{ pcb: { uuid: 'pcb-1' }, schematic: { page: [{ uuid: 'p1' }] } }] } },
    pcb_Drc: { check: typeof answer === 'function' ? answer : () => answer },
    pcb_PrimitiveVia: { getAll: [{ primitiveId: 'v1', net: 'GND', x: 1, y: 2 }] },
    ...extra
  });
}

function violations(n, extra = {}) {
  return Array.from({ length: n }, (_, i) => ({ code: `E${i}`, errorType: i % 2 ? 'Clearance' : 'Track Width', ruleName: 'Default', net1: `N${i % 3}`, ...extra }));
}

test('flattening: groups, zero-count summaries, and the verdict', async () => {
  const rows = [
    [false, { passed: false, count: 0, cats: 0 }],
    [true, { passed: true, count: 0, cats: 0 }],
    [[{ list: [{ code: 'a' }, { code: 'b' }] }, { name: 'Silk', count: 0 }], { passed: false, count: 2, cats: 2 }],
    [[{ name: 'Clearance', count: 3 }, { items: [{ errors: [{ ruleName: 'r' }] }] }, null], { passed: false, count: 2, cats: 3 }],
    [[], { passed: true, count: 0, cats: 0 }],
    [{ errors: [{ code: 'x' }] }, { passed: false, count: 1, cats: 0 }],
    [{ list: [] }, { passed: true, count: 0, cats: 0 }],
    [undefined, { passed: true, count: 0, cats: 0 }],
    // Groups nested 200 deep: the 64 outer levels are groups, the rest one violation.
    [[Array.from({ length: 200 }).reduce((inner) => ({ list: [inner] }), { code: 'deep' })], { passed: false, count: 1, cats: 64 }]
  ];
  for (const [answer, want] of rows) {
    const { ext } = loadExtension({ eda: drcHost(answer) });
    const r = plain(await ext.dispatchTool('easyeda_run_drc', {}));
    assert.deepEqual([r.passed, r.native_passed, r.violation_count, r.raw_categories], [want.passed, want.passed, want.count, want.cats], JSON.stringify(answer));
  }
});

test('violation records: sources, positions, explanations and verbose members', async () => {
  const host = [{
    errCode: 7, type: 'Clearance', rule: 'Safe', net: 'GND', net2: 'VCC', layer: 1, point: { x: 5 },
    item1Type: 'Track', item2Type: 'Pad', id1: 't1', errorObjId2: 'p2', explanation: { str: 'too close', brief: 'b' }, message: 'm'
  }, { code: 'c', x: '3', y: 4, msg: 'plain' }];
  const { ext } = loadExtension({ eda: drcHost(host) });
  const r = plain(await ext.dispatchTool('easyeda_run_drc', {}));
  assert.deepEqual(r.violations[0], {
    code: '7', errorType: 'Clearance', ruleName: 'Safe', net1: 'GND', net2: 'VCC', layer: '1', x: 5, y: 0, obj1Type: 'Track', obj2Type: 'Pad',
    primitiveId1: 't1', primitiveId2: 'p2', errorObjId1: '', errorObjId2: 'p2', msg: 'too close', explanation: { msg: 'too close' }
  });
  assert.deepEqual(r.violations[1], {
    code: 'c', errorType: '', ruleName: '', net1: '', net2: '', layer: '', x: 3, y: 4, obj1Type: '', obj2Type: '',
    primitiveId1: '', primitiveId2: '', errorObjId1: '', errorObjId2: '', msg: 'plain'
  });
  const verbose = plain(await ext.dispatchTool('easyeda_run_drc', { include_verbose_error: true }));
  assert.deepEqual(verbose.violations[0].explanation, host[0].explanation);
  assert.deepEqual(verbose.violations[0].raw, host[0]);
  assert.deepEqual(Object.keys(r).slice(0, 9), ['ok', 'target', 'passed', 'native_passed', 'raw_categories', 'violation_count',
    'filtered_violation_count', 'violation_summary', 'violations']);
  assert.deepEqual(Object.keys(r).slice(9), ['units', 'pads', 'tracks', 'vias', 'pours', 'components', 'schematic_components']);
  assert.deepEqual(r.vias.map((v) => v.id), ['v1']);
  assert.deepEqual(r.violation_summary, { by_error_type: { Clearance: 1, Unknown: 1 }, by_rule_name: { Safe: 1, Unknown: 1 }, by_net: { GND: 1, VCC: 1 } });
});

test('cap, summary only and filters', async () => {
  const { ext } = loadExtension({ eda: drcHost(violations(250)) });
  const rows = [
    [{}, 200, true],
    [{ include_verbose_error: true }, 250, false],
    [{ max_violations: 10 }, 10, true],
    [{ max_violations: 0 }, 200, true],
    [{ max_violations: '10' }, 200, true]
  ];
  for (const [args, n, truncated] of rows) {
    const r = plain(await ext.dispatchTool('easyeda_run_drc', args));
    assert.equal(r.violations.length, n, JSON.stringify(args));
    assert.equal(r.violations_truncated === true, truncated);
    assert.equal(r.violation_count, 250);
  }
  const summary = plain(await ext.dispatchTool('easyeda_run_drc', { summary_only: true }));
  assert.deepEqual([summary.violations, summary.violations_omitted, summary.violation_count], [[], true, 250]);
  assert.deepEqual(summary.violation_summary.by_error_type, { 'Track Width': 125, Clearance: 125 });
  assert.deepEqual(summary.violation_summary.by_net, { N0: 84, N1: 83, N2: 83 });
  const full = plain(await ext.dispatchTool('easyeda_run_drc', { summary_only: true, _full_for_bridge: true }));
  assert.equal(full.violations.length, 200);

  const filters = [
    [{ nets: 'N1' }, 83],
    [{ net_filter: ['N1', 'N2'], error_types: 'clear' }, 83],
    [{ error_type: 'TRACK' }, 125],
    [{ error_types: 'default' }, 250],
    [{ error_types: 'none' }, 0]
  ];
  for (const [args, n] of filters) {
    const r = plain(await ext.dispatchTool('easyeda_run_drc', { ...args, max_violations: 1000 }));
    assert.equal(r.filtered_violation_count, n, JSON.stringify(args));
    assert.equal(r.violations.length, n);
  }
});

test('schematic target runs the schematic check and attaches the schematic; a failing check is a tool error', async () => {
  const eda = fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 1, uuid: 'p1', title: 'Sheet' } },
    dmt_Project: { getCurrentProjectInfo: { data: [{ schematic: { page: [{ uuid: 'p1' }] } }] } },
    sch_Drc: { check: [{ code: 'ERC1', net: 'A' }] },
    pcb_Drc: { check: () => { throw new Error('pcb check must not run'); } },
    sch_PrimitiveComponent: { getAll: [{ primitiveId: 'r', designator: 'R1', componentType: 'part' }] },
    sch_PrimitiveWire: { getAll: [{ primitiveId: 'w', line: [0, 0, 1, 0], net: 'A' }] }
  });
  const { ext } = loadExtension({ eda });
  const r = plain(await ext.dispatchTool('easyeda_run_drc', { target: 'schematic' }));
  assert.equal(r.violation_count, 1);
  assert.deepEqual(Object.keys(r).slice(9), ['project', 'document', 'components', 'wires']);
  assert.deepEqual(r.components.map((c) => c.reference), ['R1']);
  assert.deepEqual(eda.__calls.find((c) => c[0] === 'sch_Drc.check').slice(1), [false, false, true]);

  const failing = loadExtension({ eda: drcHost(() => { throw new Error('DRC engine crashed'); }) }).ext;
  await assert.rejects(failing.dispatchTool('easyeda_run_drc', {}), /DRC engine crashed/);
  const start = fakeEda({ dmt_SelectControl: { getCurrentDocumentInfo: { documentType: -1, tabId: 'tab_page1' } }, pcb_Drc: { check: false } });
  const refused = plain(await loadExtension({ eda: start }).ext.dispatchTool('easyeda_run_drc', {}));
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^No PCB document is open/);
});

test('export: texts as they are, a binary Gerber as base64, file objects read as UTF-8, missing outputs listed', async () => {
  const zip = new Uint8Array([0x50, 0x4b, 0x03, 0x04, 0xff, 0x00, 0x80]);
  const blob = new Blob([zip]);
  const rows = [
    [{ getGerberFile: 'G04 text*', getBomFile: 'a,b\n', getCplFile: 'c\n', getDsnFile: '(pcb x)' },
     { gerber_data: 'G04 text*', bom_csv: 'a,b\n', cpl_csv: 'c\n', dsn_content: '(pcb x)', missing_outputs: [] }],
    [{ getGerberFile: () => Promise.resolve(blob), getBomFile: () => new Blob(['Designator,Ω\n']), getCplFile: zip.buffer.slice(0, 2), getDsnFile: '' },
     { gerber_data_base64: Buffer.from(zip).toString('base64'), bom_csv: 'Designator,Ω\n', cpl_csv: 'PK', missing_outputs: ['dsn_content'] }],
    [{ getGerberFile: zip.subarray(1, 3), getBomFile: undefined },
     { gerber_data_base64: Buffer.from(zip.subarray(1, 3)).toString('base64'), missing_outputs: ['bom_csv', 'cpl_csv', 'dsn_content'] }]
  ];
  for (const [methods, want] of rows) {
    const eda = drcHost(true, { pcb_ManufactureData: methods });
    const r = plain(await loadExtension({ eda }).ext.dispatchTool('easyeda_export_jlcpcb', {}));
    assert.deepEqual(r, { ok: true, live_manufacture_api: true, ...want });
  }
  const none = plain(await loadExtension({ eda: drcHost(true) }).ext.dispatchTool('easyeda_export_jlcpcb', {}));
  assert.deepEqual(none, { ok: false, error: 'EasyEDA Pro manufacture-data API is not available', live_manufacture_api: false });
  const start = fakeEda({ dmt_SelectControl: { getCurrentDocumentInfo: { documentType: -1, tabId: 'tab_page1' } }, pcb_ManufactureData: { getGerberFile: 'x' } });
  const refused = plain(await loadExtension({ eda: start }).ext.dispatchTool('easyeda_export_jlcpcb', {}));
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^No PCB document is open \(active document: Start Page/);
  const failing = loadExtension({ eda: drcHost(true, { pcb_ManufactureData: { getGerberFile: () => { throw new Error('export failed'); } } }) }).ext;
  await assert.rejects(failing.dispatchTool('easyeda_export_jlcpcb', {}), /export failed/);
});

test('base64 and UTF-8 decoding agree with node', () => {
  const { t } = loadExtension();
  for (const bytes of [[], [0], [1, 2], [1, 2, 3], [255, 254, 253, 252], [...Buffer.from('hello world!')]]) {
    assert.equal(t.base64Of(bytes), Buffer.from(bytes).toString('base64'));
  }
  for (const text of ['', 'abc', 'Grüße', '权限', '😀x', 'a'.repeat(10000)]) assert.equal(t.utf8Decode([...Buffer.from(text)]), text);
  for (const bad of [[0xc0, 0x80], [0xe0, 0x80, 0x80], [0xed, 0xa0, 0x80], [0xff], [0xe2, 0x82], [0xf4, 0x90, 0x80, 0x80], [0xe2, 0x82, 0x41], [0xf0, 0x9f, 0x98]]) {
    assert.equal(t.utf8Decode(bad), Buffer.from(bad).toString('utf8'), JSON.stringify(bad));
  }
});
