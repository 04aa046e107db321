// A stand-in for the broadcast server and its OpenID Connect provider, for
// the login, refresh and sync tests. One HTTP server on a free port of
// 127.0.0.1 plays both: /api/lives/* is the broadcast server, /realms/* the
// provider. Prints "READY <port>".
//
// The test steers it over HTTP: POST /_test/set with a JSON object merges
// into the settings below; GET /_test/log returns every request it saw.
const http = require('http');
const crypto = require('crypto');

const settings = {
  realm: 'test',
  clientId: 'orvane-test-client',
  authRequired: true,
  authConfig: null,       // when set, sent instead of the real answer
  authConfigStatus: 200,
  authMode: 'ok',         // ok | error | badstate | nocode
  tokenMode: 'ok',        // ok | refuse | notjwt | garbage
  refreshMode: 'ok',      // ok | refuse | keep (answer without refresh_token)
  refreshesLeft: null,    // when a number: refreshes granted before every later one is refused
  syncMode: 'ok',         // ok | garbage | error
  claims: { sub: 'user-1', preferred_username: 'alice', email: 'alice@example.com' },
  expiresIn: 300,
};
const log = [];
const codes = new Map();        // code -> what the authorisation request asked
const refreshTokens = new Set(); // refresh tokens still valid
let serial = 0;

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const jwt = (claims) =>
  b64url(JSON.stringify({ alg: 'none', typ: 'JWT' })) + '.' + b64url(JSON.stringify(claims)) + '.sig';

function issueTokens(withRefresh) {
  serial++;
  const access = settings.tokenMode === 'notjwt'
    ? 'opaque-access-' + serial
    : jwt({ ...settings.claims, n: serial });
  const answer = { access_token: access, expires_in: settings.expiresIn, token_type: 'Bearer' };
  if (withRefresh) {
    const rt = 'rt-' + crypto.randomBytes(12).toString('hex');
    refreshTokens.add(rt);
    answer.refresh_token = rt;
  }
  return answer;
}

function send(res, status, body, type) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': type || (typeof body === 'string' ? 'text/plain' : 'application/json') });
  res.end(text);
}

function handle(req, res, body) {
  const base = 'http://127.0.0.1:' + server.address().port;
  const url = new URL(req.url, base);
  const p = url.pathname;
  const realmPath = '/realms/' + encodeURIComponent(settings.realm) + '/protocol/openid-connect/';

  if (p === '/_test/set' && req.method === 'POST') {
    Object.assign(settings, JSON.parse(body || '{}'));
    return send(res, 200, { ok: true });
  }
  if (p === '/_test/log') return send(res, 200, log);

  if (p === '/api/lives/auth-config' && req.method === 'GET') {
    log.push({ kind: 'auth-config' });
    const answer = settings.authConfig ||
      { keycloakUrl: base, realm: settings.realm, clientId: settings.clientId, authRequired: settings.authRequired };
    return send(res, settings.authConfigStatus, answer);
  }

  if (p === realmPath + 'auth' && req.method === 'GET') {
    const q = Object.fromEntries(url.searchParams);
    log.push({ kind: 'authorize', query: q, rawQuery: url.search });
    const target = new URL(q.redirect_uri);
    if (settings.authMode === 'error') {
      target.searchParams.set('error', 'access_denied');
      target.searchParams.set('error_description', 'User denied access');
      target.searchParams.set('state', q.state);
    } else if (settings.authMode === 'nocode') {
      target.searchParams.set('error', 'server_error');
      target.searchParams.set('state', q.state);
    } else {
      const code = 'code-' + crypto.randomBytes(8).toString('hex');
      codes.set(code, q);
      target.searchParams.set('code', code);
      target.searchParams.set('state', settings.authMode === 'badstate' ? 'forged-state' : q.state);
    }
    res.writeHead(302, { Location: target.toString() });
    return res.end();
  }

  if (p === realmPath + 'token' && req.method === 'POST') {
    const form = Object.fromEntries(new URLSearchParams(body));
    log.push({ kind: 'token', contentType: req.headers['content-type'], form, rawBody: body });
    if (form.grant_type === 'authorization_code') {
      if (settings.tokenMode === 'refuse')
        return send(res, 400, { error: 'invalid_grant', error_description: 'Code not valid: ' + form.code });
      const asked = codes.get(form.code);
      codes.delete(form.code);
      if (!asked) return send(res, 400, { error: 'invalid_grant', error_description: 'unknown code' });
      if (form.client_id !== asked.client_id || form.client_id !== settings.clientId)
        return send(res, 400, { error: 'unauthorized_client' });
      if (form.redirect_uri !== asked.redirect_uri)
        return send(res, 400, { error: 'invalid_grant', error_description: 'redirect_uri mismatch' });
      const challenge = b64url(crypto.createHash('sha256').update(form.code_verifier || '').digest());
      if (asked.code_challenge_method !== 'S256' || challenge !== asked.code_challenge)
        return send(res, 400, { error: 'invalid_grant', error_description: 'PKCE verification failed' });
      if (settings.tokenMode === 'garbage') return send(res, 200, 'this is not json');
      return send(res, 200, issueTokens(true));
    }
    if (form.grant_type === 'refresh_token') {
      if (settings.refreshMode === 'refuse' || settings.refreshesLeft === 0)
        return send(res, 400, 'refresh refused for ' + form.refresh_token);
      if (typeof settings.refreshesLeft === 'number') settings.refreshesLeft--;
      if (form.client_id !== settings.clientId) return send(res, 400, { error: 'unauthorized_client' });
      if (!refreshTokens.has(form.refresh_token)) return send(res, 400, { error: 'invalid_grant' });
      const keep = settings.refreshMode === 'keep';
      if (!keep) refreshTokens.delete(form.refresh_token);
      return send(res, 200, issueTokens(!keep));
    }
    return send(res, 400, { error: 'unsupported_grant_type' });
  }

  if (p === '/api/lives/sync' && req.method === 'POST') {
    let parsed = null;
    try { parsed = JSON.parse(body); } catch (e) {}
    log.push({ kind: 'sync', authorization: req.headers.authorization || '',
               contentType: req.headers['content-type'], body: parsed });
    if (settings.syncMode === 'error') return send(res, 500, 'sync store unavailable');
    if (settings.syncMode === 'garbage') return send(res, 200, 'not json at all');
    const counts = {};
    for (const line of (parsed && parsed.lines) || []) {
      let kind = 'unparsed';
      try { kind = JSON.parse(line).type || 'other'; } catch (e) {}
      counts[kind] = (counts[kind] || 0) + 1;
    }
    counts.ignored = 0;
    return send(res, 200, { ok: true, counts });
  }

  send(res, 404, 'not found');
}

// Refresh tokens may be planted by the test (a stored login it wrote itself).
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    if (req.url === '/_test/refresh-token' && req.method === 'POST') {
      refreshTokens.add(body);
      return send(res, 200, { ok: true });
    }
    try { handle(req, res, body); } catch (e) { send(res, 500, String(e)); }
  });
});
server.listen(0, '127.0.0.1', () => console.log('READY ' + server.address().port));
