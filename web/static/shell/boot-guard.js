// The page's guard over its own start. A classic script, loaded before everything else, so it
// runs even when the application's modules do not: it notes the page's own files that did not
// arrive and the errors thrown before the shell was built, reloads the page a few times when the
// shell (top bar and navigation, or the sign-in page) never appears, and then shows what failed.
// Each load that did not finish, and the one that finally did after reloads, is reported to the
// panel's server log; the page never waits for those reports.
(function () {
  'use strict';
  var kKey = 'vl.bootGuard';
  var kReloads = 2; // reloads before the guard gives up and shows what failed
  var kWindowMs = 120000; // attempts further apart than this start counting again
  var kShellWaitMs = 12000; // how long after the load event the shell may take to appear
  var kReport = '/api/page/start-failure';

  var failed = [];
  var errors = [];
  var settled = false;

  function ownPath(url) {
    try {
      var u = new URL(url, window.location.href);
      if (u.origin !== window.location.origin || u.pathname.indexOf('/static/') !== 0) return '';
      return u.pathname + u.search;
    } catch (e) {
      return '';
    }
  }

  function shellBuilt() {
    return !!document.querySelector('.vl-shell, .vl-signin-card');
  }

  // A file that failed fires its error event on the element, seen here in the capture phase;
  // other errors reach the window.
  window.addEventListener(
    'error',
    function (e) {
      var t = e.target;
      if (t && t !== window && (t.tagName === 'SCRIPT' || t.tagName === 'LINK')) {
        var path = ownPath(t.src || t.href || '');
        if (path && failed.indexOf(path) < 0) failed.push(path);
        return;
      }
      if (settled || shellBuilt()) return;
      var where = e.filename
        ? ' (' + (ownPath(e.filename) || e.filename) + ':' + e.lineno + ')'
        : '';
      errors.push(String(e.message || 'error') + where);
    },
    true,
  );
  window.addEventListener('unhandledrejection', function (e) {
    if (settled || shellBuilt()) return;
    var r = e.reason;
    errors.push(String((r && r.message) || r || 'unhandled rejection'));
  });

  function readState() {
    try {
      var s = JSON.parse(window.sessionStorage.getItem(kKey) || 'null');
      if (s && typeof s.attempts === 'number' && Date.now() - s.at < kWindowMs) return s;
    } catch (e) {
      // no storage (private mode, disabled): every load is a first attempt
    }
    return { attempts: 0, at: 0 };
  }
  function writeState(s) {
    try {
      if (s) window.sessionStorage.setItem(kKey, JSON.stringify(s));
      else window.sessionStorage.removeItem(kKey);
    } catch (e) {
      // as above
    }
  }

  function report(body) {
    try {
      var blob = new Blob([JSON.stringify(body)], { type: 'application/json' });
      if (navigator.sendBeacon && navigator.sendBeacon(kReport, blob)) return;
      fetch(kReport, { method: 'POST', body: blob, credentials: 'same-origin', keepalive: true });
    } catch (e) {
      // a report that cannot be sent changes nothing for the person at the page
    }
  }

  function showPanel(reasons) {
    var old = document.getElementById('vl-boot-failed');
    if (old) old.remove();
    var box = document.createElement('div');
    box.id = 'vl-boot-failed';
    box.setAttribute('role', 'alert');
    box.style.cssText =
      'position:fixed;inset:0;z-index:2147483647;display:flex;align-items:center;justify-content:center;' +
      'background:rgba(0,0,0,.55);font:15px/1.5 system-ui,sans-serif;';
    var card = document.createElement('div');
    card.style.cssText =
      'max-width:40rem;margin:1rem;padding:1.5rem;border-radius:10px;background:#fff;color:#1d2330;' +
      'box-shadow:0 10px 40px rgba(0,0,0,.35);overflow:auto;max-height:90vh;';
    var h = document.createElement('h1');
    h.textContent = 'Velmora could not start in this browser';
    h.style.cssText = 'font-size:1.25rem;margin:0 0 .75rem;';
    card.appendChild(h);
    var p = document.createElement('p');
    p.textContent =
      'The page was reloaded ' + kReloads + ' times and still did not start. What failed:';
    card.appendChild(p);
    var ul = document.createElement('ul');
    ul.className = 'vl-boot-reasons';
    for (var i = 0; i < reasons.length; i++) {
      var li = document.createElement('li');
      li.textContent = reasons[i];
      ul.appendChild(li);
    }
    card.appendChild(ul);
    var hint = document.createElement('p');
    hint.textContent =
      'This was reported to the panel’s server log. An extension, a proxy or a filter that blocks files of this site can cause it.';
    hint.style.cssText = 'color:#5a6272;font-size:.9rem;';
    card.appendChild(hint);
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.textContent = 'Try again';
    btn.style.cssText =
      'padding:.45rem 1rem;border-radius:6px;border:1px solid #2b6a84;background:#2b6a84;color:#fff;cursor:pointer;';
    btn.onclick = function () {
      writeState(null);
      window.location.reload();
    };
    card.appendChild(btn);
    box.appendChild(card);
    (document.body || document.documentElement).appendChild(box);
    btn.focus();
  }

  function reasonsOf(shell) {
    var out = [];
    for (var i = 0; i < failed.length; i++) out.push('Did not load ' + failed[i]);
    if (!shell) out.push('The application did not build its page');
    for (var j = 0; j < errors.length; j++) out.push('Error: ' + errors[j]);
    if (navigator.onLine === false) out.push('The browser says it is offline');
    return out;
  }

  function finish() {
    if (settled) return;
    settled = true;
    var shell = shellBuilt();
    var state = readState();
    var attempt = state.attempts + 1;
    if (shell && failed.length === 0) {
      if (state.attempts > 0) report({ attempt: attempt, recovered: true, shell: true });
      writeState(null);
      return;
    }
    var reloading = state.attempts < kReloads;
    report({
      attempt: attempt,
      reloading: reloading,
      failed: failed.slice(0, 50),
      errors: errors.slice(0, 50),
      shell: shell,
      offline: navigator.onLine === false,
    });
    if (reloading) {
      writeState({ attempts: attempt, at: Date.now() });
      // Give the beacon a moment to leave before the page goes.
      setTimeout(function () {
        window.location.reload();
      }, 150);
      return;
    }
    writeState(null);
    showPanel(reasonsOf(shell));
  }

  // Missing files are known once the page has loaded; the shell may still be waiting for its
  // first answers from the panel then, so it gets a while longer.
  window.addEventListener('load', function () {
    if (failed.length > 0) return finish();
    var deadline = Date.now() + kShellWaitMs;
    (function poll() {
      if (settled) return;
      if (shellBuilt() || Date.now() >= deadline) return finish();
      setTimeout(poll, 200);
    })();
  });
})();
