// The native auto-route attempt through the page's menus, watched on the
// manual clock, and the API passthrough.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeEda, loadExtension, plain, settle } = require('./harness');

// A small DOM: elements with a tag, an optional role, children and text;
// querySelectorAll understands comma lists of tag names and [role='x'].
function dom(tree) {
  const clicks = [];
  const all = [];
  const build = (spec) => {
    const [tag, text, children = [], role] = spec;
    const kids = children.map(build);
    const el = {
      tagName: tag.toUpperCase(), role, children: kids,
      textContent: text !== null ? text : kids.map((k) => k.textContent).join(' '),
      dispatchEvent: (ev) => { clicks.push([el.textContent.trim(), ev.type, ev.bubbles, ev.cancelable]); return true; }
    };
    return el;
  };
  const walk = (el) => { all.push(el); el.children.forEach(walk); };
  const roots = tree.map(build);
  roots.forEach(walk);
  const doc = {
    querySelectorAll(selector) {
      if (selector.includes('!')) throw new Error('bad selector');
      const parts = selector.split(',').map((s) => s.trim());
      return all.filter((el) => parts.some((p) => {
        const m = /^\[role='(.*)'\]$/.exec(p);
        return m ? el.role === m[1] : el.tagName === p.toUpperCase();
      }));
    }
  };
  return { doc, clicks };
}

function routeHost(trackCounts, extra = {}) {
  let poll = 0;
  return fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3, uuid: 'pcb-1', title: 'Board', tabId: 't' } },
    dmt_Project: { getCurrentProjectInfo: { data: [] } },
    pcb_PrimitiveLine: {
      getAll: () => {
        const n = trackCounts[Math.min(poll, trackCounts.length - 1)];
        poll += 1;
        return Array.from({ length: n }, (_, i) => ({ primitiveId: `l${i}`, layer: 1 })).concat([{ primitiveId: 'silk', layer: 3 }]);
      }
    },
    pcb_Route: { start: true, config: 1 },
    ...extra
  });
}

async function runRoute(env, args, ms) {
  const p = env.ext.dispatchTool('easyeda_native_autoroute', args);
  await env.clock.advance(ms);
  return plain(await p);
}

test('a sandboxed frame without the menus answers not triggered', async () => {
  const { doc } = dom([['div', 'Editor', []]]);
  const env = loadExtension({ eda: routeHost([7]), document: doc });
  const r = await runRoute(env, {}, 0);
  assert.deepEqual(r, {
    ok: true, triggered: false, needs_win32_ui_automation: true, before_tracks: 7, accessible_documents: ['document'],
    eda_route_apis: { pcb_Route: ['start', 'config'] }, attempts: [{ document: 'document', stage: 'route_menu_not_found' }]
  });
  const noHost = plain(await loadExtension().ext.dispatchTool('easyeda_native_autoroute', {}));
  assert.deepEqual(noHost, { ok: false, triggered: false, error: 'EasyEDA Pro eda API is unavailable' });
  const start = fakeEda({ dmt_SelectControl: { getCurrentDocumentInfo: { documentType: -1, tabId: 'tab_page1' } } });
  const refused = plain(await loadExtension({ eda: start }).ext.dispatchTool('easyeda_native_autoroute', {}));
  assert.deepEqual(Object.keys(refused), ['triggered', 'eda_route_apis', 'ok', 'error', 'active_document']);
});

test('menus are clicked on their innermost element; long texts and excluded nodes are passed over', async () => {
  const { doc, clicks } = dom([
    ['div', 'Route Design Tools and many other words that make this text long', [['span', 'Route Design Tools and many other words that make this text long']]],
    ['li', null, [['span', null, [['a', 'Route']]]], 'menuitem'],
    ['li', null, [['span', 'Auto Route…']], 'menuitem'],
    ['div', 'dialog', [['button', ' Run ']]]
  ]);
  const env = loadExtension({ eda: routeHost([5, 5, 9, 12, 12, 12, 12]), document: doc });
  const r = await runRoute(env, { timeout_ms: 60000 }, 60000);
  assert.deepEqual(clicks.filter((c) => c[1] === 'click').map((c) => c[0]), ['Route', 'Auto Route…', 'Run']);
  assert.deepEqual(clicks.slice(0, 3).map((c) => c[1]), ['mousedown', 'mouseup', 'click']);
  assert.ok(clicks.every((c) => c[2] === true && c[3] === true));
  assert.deepEqual([r.triggered, r.method, r.document, r.before_tracks, r.after_tracks, r.added_tracks, r.settled], [true, 'dom', 'document', 5, 12, 7, true]);
  assert.deepEqual(Object.keys(r), ['ok', 'triggered', 'method', 'document', 'before_tracks', 'after_tracks', 'added_tracks', 'settled', 'eda_route_apis', 'attempts']);
});

test('the time limit is clamped and an unchanged count runs to it unsettled', async () => {
  const menus = () => dom([['li', 'Route', [], 'menuitem'], ['li', 'Auto Route', [], 'menuitem'], ['button', 'Run']]).doc;
  for (const [timeout, polls] of [[1000, 4], [0, 80], [900000, 400], [7000, 5]]) {
    const eda = routeHost([3]);
    const env = loadExtension({ eda, document: menus() });
    const r = await runRoute(env, { timeout_ms: timeout }, 700000);
    const reads = eda.__calls.filter((c) => c[0] === 'pcb_PrimitiveLine.getAll').length;
    assert.equal(reads - 1, polls, `timeout ${timeout}`);
    assert.deepEqual([r.triggered, r.settled, r.added_tracks], [true, false, 0]);
  }
});

test('a missing run button and a missing item are reported per document', async () => {
  const noButton = dom([['li', 'Route', [], 'menuitem'], ['li', 'Auto Route', [], 'menuitem']]);
  const env = loadExtension({ eda: routeHost([1]), document: noButton.doc });
  const r = await runRoute(env, {}, 10000);
  assert.deepEqual(r.attempts, [{ document: 'document', stage: 'run_button_not_found' }]);
  // The item itself reads "Auto Route", one of the run labels, but is never taken as the run button.
  const itemOnly = dom([['li', 'Route', [], 'menuitem'], ['button', 'Auto Route', [], 'menuitem']]);
  const env3 = loadExtension({ eda: routeHost([1]), document: itemOnly.doc });
  assert.deepEqual((await runRoute(env3, {}, 10000)).attempts, [{ document: 'document', stage: 'run_button_not_found' }]);
  assert.deepEqual(itemOnly.clicks.filter((c) => c[1] === 'click').map((c) => c[0]), ['Route', 'Auto Route']);
  const noItem = dom([['li', 'Route', [], 'menuitem']]);
  const env2 = loadExtension({ eda: routeHost([1]), document: noItem.doc });
  assert.deepEqual((await runRoute(env2, {}, 1000)).attempts, [{ document: 'document', stage: 'auto_route_item_not_found' }]);
});

test('API passthrough: completion, refusals, module listings, netlist formats and the PCB-tab block', async () => {
  const asked = [];
  class NetModule {
    getNetlist(format) { asked.push(format); return `netlist:${format}`; }
    setNetlist(format, text) { return [format, text]; }
  }
  const net = new NetModule();
  net.version = 3;
  const eda = fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3 } },
    pcb_PrimitiveVia: { getAll: [{ primitiveId: 'v1' }] },
    sch_Netlist: { getNetlist: 'sch' }
  });
  eda.pcb_Net = net;
  const { ext } = loadExtension({ eda });
  const call = async (args) => plain(await ext.dispatchTool('easyeda_invoke_api', args));
  assert.deepEqual(await call({ api_path: 'pcb_PrimitiveVia.getAll' }), { ok: true, api_path: 'eda.pcb_PrimitiveVia.getAll', result: [{ primitiveId: 'v1' }] });
  await assert.rejects(ext.dispatchTool('easyeda_invoke_api', { api_path: 'eda.sys_Message.showToastMessage' }), { message: 'Disallowed EasyEDA API namespace: eda.sys_Message.showToastMessage' });
  await assert.rejects(ext.dispatchTool('easyeda_invoke_api', { api: 'eda.pcb_Net.getNetlist.x' }), { message: 'Expected eda.<module>.<method> format: eda.pcb_Net.getNetlist.x' });
  const listing = await call({ api_path: 'eda.pcb_Net' });
  assert.deepEqual(listing.methods.map((m) => [m.name, m.arity]), [['getNetlist', 1], ['setNetlist', 2]]);
  assert.match(listing.methods[0].header, /^getNetlist\(format\)/);
  assert.deepEqual([listing.module, listing.properties], ['pcb_Net', ['version']]);
  assert.deepEqual(await call({ api_path: 'eda.pcb_Nothing' }), { ok: true, api_path: 'eda.pcb_Nothing', module: 'pcb_Nothing', simulated: true, methods: [], properties: [] });
  assert.equal((await call({ api_path: 'eda.pcb_Net.getNetlist', inspect_module: true })).module, 'pcb_Net');
  assert.deepEqual(await call({ api_path: 'eda.pcb_Net.getNetlist', args: ['jlceda_pro'] }), { ok: true, api_path: 'eda.pcb_Net.getNetlist', result: 'netlist:JLCEDA' });
  await call({ api_path: 'eda.pcb_Net.getNetlist' });
  await call({ api_path: 'eda.pcb_Net.getNetlist', args: ['PADS'] });
  assert.deepEqual(asked, ['JLCEDA', 'JLCEDA', 'PADS']);
  assert.deepEqual(await call({ api_path: 'eda.pcb_Net.getNetlist', args: ['KiCad'] }), {
    ok: false, api_path: 'eda.pcb_Net.getNetlist', error: "Invalid EasyEDA Pro netlist format 'KiCad' (allowed: JLCEDA, EasyEDA, PADS, Protel2, Allegro, DISA)"
  });
  assert.deepEqual(await call({ api_path: 'eda.sch_Netlist.getNetlist' }), {
    ok: false, api_path: 'eda.sch_Netlist.getNetlist',
    error: "Blocked eda.sch_Netlist call while PCB tab is active to prevent EasyEDA Pro UI freeze; switch to a schematic tab or use eda.pcb_Net.getNetlist('JLCEDA')"
  });
  assert.deepEqual(await call({ api_path: 'eda.pcb_Net.missing' }), { ok: true, api_path: 'eda.pcb_Net.missing', simulated: true, result: null });
  await settle();
});
