// Loads the addon named by QUORVEX_ADDON (set by CTest) for the tests.
'use strict';
const path = require('node:path');

const addonPath = process.env.QUORVEX_ADDON ||
  path.join(__dirname, '..', '..', 'build', 'release', 'lib', 'libquorvex_core.node');

module.exports = { addon: require(addonPath), addonPath };
