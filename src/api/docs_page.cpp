#include "api/openapi.h"

namespace vl::api {
namespace {

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmora API</title>
<style>
body{font:15px/1.5 system-ui,sans-serif;background:#11151c;color:#d8dee9;margin:0 auto;max-width:860px;padding:24px}
a{color:#88c0d0}h1,h2{color:#eceff4}code,pre{background:#1b212c;border-radius:4px}
pre{padding:12px;overflow:auto}code{padding:1px 4px}
table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #2e3440;padding:4px 8px;text-align:left}
</style>
</head>
<body>
<h1>Velmora API</h1>
<p>The machine-readable description is at <a href="/api/openapi.json">/api/openapi.json</a> (OpenAPI 3.0.3).</p>
<p>Authenticate with the session cookie of a signed-in browser, or with an API token sent as
<code>Authorization: Bearer roppx_&hellip;</code> for automation. Roles: viewer &lt; operator &lt; deployer &lt; admin.</p>
<h2>Getting a token</h2>
<pre>curl -X POST https://panel.example/api/tokens \
  -H 'Content-Type: application/json' -b 'vl_session=&hellip;' \
  -d '{"name":"ci","role":"deployer","envs":["qa"],"ttlDays":90}'</pre>
<p>The answer holds the token record and its secret. The secret is shown once: keep it.</p>
<h2>Using a token</h2>
<pre>curl -H "Authorization: Bearer $VL_TOKEN" https://panel.example/api/monitor/status

curl -X POST -H "Authorization: Bearer $VL_TOKEN" -H 'Content-Type: application/json' \
  -d '{"action":"service.restart","envId":"qa","services":["gateway"]}' \
  https://panel.example/api/actions/run</pre>
<h2>Named actions</h2>
<p>The server builds each command itself; a caller names an action and its parameters, never a shell command.</p>
<div id="actions"></div>
<h2>Command line: vlctl</h2>
<p><code>vlctl</code> calls the same API. Set <code>VL_URL</code> to the panel's address and <code>VL_TOKEN</code> to a token.</p>
<pre>vlctl monitor
vlctl deploys qa
vlctl run service.restart qa gateway</pre>
<script>
fetch('/api/openapi.json').then(r => r.json()).then(doc => {
  const t = document.createElement('table');
  const head = t.insertRow();
  for (const h of ['Action', 'Role', 'Params', 'Summary']) {
    const th = document.createElement('th'); th.textContent = h; head.appendChild(th);
  }
  for (const a of doc['x-actions'] || []) {
    const row = t.insertRow();
    for (const v of [a.name, a.minRole, (a.params || []).join(', '), a.summary]) row.insertCell().textContent = v;
  }
  document.getElementById('actions').appendChild(t);
});
</script>
</body>
</html>
)html";

}  // namespace

std::string_view docsPage() { return kPage; }

}  // namespace vl::api
