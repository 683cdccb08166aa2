// A second opinion on the browser recordings that the relying party's replay tests use:
// npm @simplewebauthn/server must accept every recorded registration and sign-in.
//
//   node tests/webauthn_recordings.test.mjs
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { verifyAuthenticationResponse, verifyRegistrationResponse } from '@simplewebauthn/server';

const here = path.dirname(fileURLToPath(import.meta.url));
const file = path.join(here, '..', 'src', 'auth', 'testdata', 'chromium_ceremonies.json');
const rec = JSON.parse(readFileSync(file, 'utf8'));

function check(cond, message) {
  if (!cond) throw new Error(message);
}

const credentials = [];
for (const [i, finish] of rec.register_finish.entries()) {
  const opts = JSON.parse(rec.register_begin[i].answer).publicKey;
  const v = await verifyRegistrationResponse({
    response: JSON.parse(finish.request),
    expectedChallenge: opts.challenge,
    expectedOrigin: rec.origin,
    expectedRPID: rec.rpId,
    requireUserVerification: opts.authenticatorSelection.userVerification === 'required',
  });
  check(v.verified, `registration ${i} was not verified`);
  credentials.push(v.registrationInfo.credential);
}
for (const [i, finish] of rec.login_finish.entries()) {
  const opts = JSON.parse(rec.login_begin[i].answer).publicKey;
  const response = JSON.parse(finish.request);
  const credential = credentials.find((c) => c.id === response.id);
  check(credential, `sign-in ${i} used an unrecorded credential`);
  const v = await verifyAuthenticationResponse({
    response,
    expectedChallenge: opts.challenge,
    expectedOrigin: rec.origin,
    expectedRPID: rec.rpId,
    credential,
    requireUserVerification: false,
  });
  check(v.verified, `sign-in ${i} was not verified`);
}
console.log(
  `PASS: ${credentials.length} registrations and ${rec.login_finish.length} sign-ins verified`,
);
