'use strict';
const fs = require("fs");
const { join, resolve: res } = require("path");
require("./polyfill");

class Store extends BaseStore {
  #items = [];
  count = 0;
  constructor(dir) {
    super();
    this.dir = dir;
  }
  load(name) {
    const data = fs.readFileSync(join(this.dir, name));
    this.count += 1;
    return data;
  }
}

function open(dir) { return new Store(dir); }
function internal() {}

module.exports = { open, Store };
exports.version = "1";
