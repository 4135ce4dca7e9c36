// index.js - EasyEDA Pro Desktop Extension for tesvo-eda-bridge
'use strict';
var BRIDGE_VERSION = "__TESVO_VERSION__";
var RELAY_TOKEN = "__TESVO_RELAY_TOKEN__";
