// Round trips of one cheap page call, measured in the page: first one at a time, then with 16 in
// flight. The same text runs in the product and in the baseline; both offer window.__VONU_IPC__.
(function () {
  var ipc = window.__VONU_IPC__;
  var call = function () { return ipc.invoke("plugin:os|platform", {}); };
  var rounds = 7, count = 400, inflight = 16;
  async function run() {
    for (var i = 0; i < 300; i++) await call();
    var sequential = [], parallel = [];
    for (var r = 0; r < rounds; r++) {
      var start = performance.now();
      for (var j = 0; j < count; j++) await call();
      sequential.push((performance.now() - start) / count);
      var left = count;
      var lane = async function () { while (left > 0) { left--; await call(); } };
      start = performance.now();
      var lanes = [];
      for (var k = 0; k < inflight; k++) lanes.push(lane());
      await Promise.all(lanes);
      parallel.push((performance.now() - start) / count);
    }
    return { sample: await call(), sequential_ms: sequential, inflight16_ms: parallel };
  }
  run().then(function (value) { window.__benchResult = JSON.stringify(value); },
             function (error) { window.__benchResult = JSON.stringify({ error: String(error) }); });
  return 0;
})()
