// Control page: proves the page globals, the token, the command bridge and the policy work.
(function () {
  function report(api, token, what) {
    return fetch(api + "/api/report", {
      method: "POST",
      headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
      body: JSON.stringify(what),
    });
  }
  function start() {
    var api = window.__OLMEX_API__;
    var token = window.__OLMEX_TOKEN__;
    if (!api || !token) return setTimeout(start, 100);
    window.addEventListener("olmex-engine", function (event) {
      report(window.__OLMEX_API__, token, { event: event.detail.state, api: window.__OLMEX_API__ });
    });
    // A script added later has no hash in the policy: it must not run.
    var injected = document.createElement("script");
    injected.textContent = "window.__olmexInjectedRan = true;";
    document.head.appendChild(injected);
    var facts = {
      inline: window.__olmexInlineRan === true,
      injected: window.__olmexInjectedRan === true,
      invoke: typeof window.__OLMEX_INVOKE__,
    };
    fetch(api + "/api/probe", { headers: { Authorization: "Bearer " + token } })
      .then(function (reply) {
        facts.probe = reply.status;
        document.getElementById("state").textContent = "Moteur joint (" + reply.status + ")";
        // Any origin but 127.0.0.1 is outside the policy.
        return fetch(api.replace("127.0.0.1", "localhost") + "/api/outside").then(
          function () { facts.outside = "passed"; },
          function () { facts.outside = "blocked"; });
      })
      .then(function () { return window.__OLMEX_INVOKE__("autostart_get", {}); })
      .then(function (value) { facts.autostart = value; })
      .then(function () { return window.__OLMEX_INVOKE__("open_external", { url: "ftp://example.invalid/" }); })
      .then(function () { facts.refusal = null; }, function (error) { facts.refusal = error; })
      .then(function () { return window.__OLMEX_INVOKE__("no_such_command", {}); })
      .then(function () { facts.unknown = null; }, function (error) { facts.unknown = error; })
      .then(function () { return report(api, token, facts); })
      .then(function () {
        // Leaving the application's pages is refused: the engine's address goes to the browser
        // and this page stays, as its next report shows.
        location.href = api + "/api/navigated";
        setTimeout(function () { report(api, token, { stayed: location.href }); }, 200);
      });
  }
  start();
})();
