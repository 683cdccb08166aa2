// A real OAuth 2.0 authorisation server (npm oidc-provider) on loopback http for the tests of
// the API client's tokens: the client credentials grant at /token, with client "cc-basic"
// (secret "cc-basic-secret", sent in a Basic header) and "cc-form" (secret "cc-form-secret",
// sent in the form). Prints "PORT" once it listens; then one line per token request.
import http from 'node:http';
import Provider from 'oidc-provider';

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const provider = new Provider(`http://127.0.0.1:${port}`, {
    clients: [
      {
        client_id: 'cc-basic',
        client_secret: 'cc-basic-secret',
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
        token_endpoint_auth_method: 'client_secret_basic',
        scope: 'api:read api:write',
      },
      {
        client_id: 'cc-form',
        client_secret: 'cc-form-secret',
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
        token_endpoint_auth_method: 'client_secret_post',
        scope: 'api:read',
      },
    ],
    scopes: ['api:read', 'api:write'],
    cookies: { keys: ['velmora-test-cookie-key'] },
    features: { devInteractions: { enabled: false }, clientCredentials: { enabled: true } },
  });
  const callback = provider.callback();
  server.on('request', (req, res) => {
    process.stdout.write(`${req.method} ${req.url.split('?')[0]}\n`);
    callback(req, res);
  });
  process.stdout.write(`${port}\n`);
});
