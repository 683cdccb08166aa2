// Example suites for the editor: one that shows what the field names do not, and one of each
// load shape beyond the classic one (a staged ramp with a spike, and an open arrival rate).

export function exampleSuite(name) {
  return {
    name,
    baseUrl: 'http://127.0.0.1:8080',
    headers: [
      { name: 'Accept', value: 'application/json' },
      { name: 'X-Request-Id', value: '${__uuid}' },
    ],
    data: [
      { name: 'accounts', mode: 'perUser', csv: 'user,password\nann,secret-1\nbob,secret-2\n' },
    ],
    cookies: 'user',
    steps: [
      {
        name: 'Login',
        method: 'POST',
        url: '/login',
        body: '{"user":"${user}","password":"${password}"}',
        assert: { status: [200] },
        extract: [{ var: 'token', jsonPath: 'token' }],
      },
      {
        name: 'Orders',
        method: 'GET',
        url: '/orders',
        headers: [{ name: 'Authorization', value: 'Bearer ${token}' }],
        thinkTimeMs: 250,
        thinkTimeMaxMs: 750,
        assert: { maxMs: 1000, bodyContains: 'orders' },
      },
    ],
    load: { users: 10, rampUpSec: 5, loops: 20, timeoutSec: 30, apdexToleratedMs: 500 },
    criteria: [
      { metric: 'p95', max: 800 },
      { metric: 'errorPct', max: 1 },
      { step: 'Login', metric: 'p99', max: 1500 },
    ],
  };
}

// A staged load: up to 20 users, a hold, a jump to 100 (a stage of 0 s), and back down.
export function rampHoldSpike(name) {
  return {
    name,
    description: 'Ramps up to 20 users, holds, spikes to 100 for half a minute, then settles.',
    baseUrl: 'http://127.0.0.1:8080',
    steps: [
      {
        name: 'Home',
        method: 'GET',
        url: '/',
        thinkTimeMs: 500,
        thinkTimeMaxMs: 1500,
      },
    ],
    load: {
      users: 0,
      rampUpSec: 0,
      loops: 0,
      durationSec: 0,
      stages: [
        { durationSec: 60, users: 20 },
        { durationSec: 120, users: 20 },
        { durationSec: 0, users: 100 },
        { durationSec: 30, users: 100 },
        { durationSec: 0, users: 20 },
        { durationSec: 60, users: 20 },
        { durationSec: 30, users: 0 },
      ],
    },
    criteria: [
      { metric: 'p95', max: 1000 },
      { metric: 'errorPct', max: 1 },
    ],
  };
}

// An open load: 30 visits a second whether or not the shop keeps up, shared by three
// weighted scenarios.
export function shopAtRate(name) {
  return {
    name,
    description: 'Thirty visits a second for five minutes: most browse, some search, a few buy.',
    baseUrl: 'http://127.0.0.1:8080',
    scenarios: [
      {
        name: 'Browse',
        weight: 70,
        steps: [
          { name: 'Home', method: 'GET', url: '/' },
          {
            name: 'Product',
            method: 'GET',
            url: '/products/${__randInt(1,500)}',
            thinkTimeMs: 500,
            thinkTimeMaxMs: 2000,
          },
        ],
      },
      {
        name: 'Search',
        weight: 20,
        steps: [
          {
            name: 'Search',
            method: 'GET',
            url: '/search?q=${__randItem(shoes|shirts|hats|socks)}',
          },
        ],
      },
      {
        name: 'Checkout',
        weight: 10,
        steps: [
          {
            name: 'Add to cart',
            method: 'POST',
            url: '/cart',
            headers: [{ name: 'Content-Type', value: 'application/json' }],
            body: '{"product":${__randInt(1,500)},"quantity":1}',
          },
          {
            name: 'Pay',
            method: 'POST',
            url: '/checkout',
            headers: [{ name: 'Content-Type', value: 'application/json' }],
            body: '{"order":"${__randString(12)}"}',
            assert: { status: [200, 201] },
          },
        ],
      },
    ],
    load: { users: 200, rampUpSec: 0, loops: 0, durationSec: 300, arrivalRate: 30 },
    criteria: [
      { metric: 'p95', max: 800 },
      { step: 'Pay', metric: 'errorPct', max: 0.5 },
      { metric: 'droppedIterations', max: 0 },
    ],
  };
}

export const kExamples = [
  { label: 'Add example', name: 'Example suite', make: exampleSuite },
  { label: 'Add “Ramp, hold and spike”', name: 'Ramp, hold and spike', make: rampHoldSpike },
  {
    label: 'Add “Shop at 30 visits a second”',
    name: 'Shop at 30 visits a second',
    make: shopAtRate,
  },
];
