// Post-response scripts of saved API-client requests read as a load-test suite can use them: a
// call that stores a plain field of the JSON reply in a variable becomes an extract by JSON
// path (member names and array indexes joined by ".", the suite's path form). The scripts are
// parsed, never run; whatever else they do is only counted.
import { parse } from 'acorn';

// Calls that store a variable: Postman's scopes and Bruno's setters.
const kPmScopes = new Set(['environment', 'globals', 'collectionVariables', 'variables']);
const kBruSetters = new Set(['setEnvVar', 'setVar', 'setGlobalEnvVar']);

function isIdent(node, name) {
  return node && node.type === 'Identifier' && (name === undefined || node.name === name);
}

function member(node, object, property) {
  return (
    node &&
    node.type === 'MemberExpression' &&
    !node.computed &&
    (typeof object === 'string' ? isIdent(node.object, object) : object(node.object)) &&
    isIdent(node.property, property)
  );
}

function callOf(node, calleeTest, argc) {
  return (
    node &&
    node.type === 'CallExpression' &&
    calleeTest(node.callee) &&
    (argc === undefined || node.arguments.length === argc)
  );
}

// The parsed reply itself: pm.response.json(), JSON.parse(responseBody),
// JSON.parse(pm.response.text()), res.getBody(), res.body.
function isReply(node) {
  if (callOf(node, (c) => member(c, (o) => member(o, 'pm', 'response'), 'json'), 0)) return true;
  if (callOf(node, (c) => member(c, 'res', 'getBody'), 0)) return true;
  if (member(node, 'res', 'body')) return true;
  if (callOf(node, (c) => member(c, 'JSON', 'parse'), 1)) {
    const a = node.arguments[0];
    return (
      isIdent(a, 'responseBody') ||
      callOf(a, (c) => member(c, (o) => member(o, 'pm', 'response'), 'text'), 0)
    );
  }
  return false;
}

// The JSON path segments of a plain field path of the reply, or null. `held` maps the names of
// variables that hold the reply (or a part of it) to their segments.
function replyPath(node, held) {
  if (isReply(node)) return [];
  if (isIdent(node)) return held.has(node.name) ? held.get(node.name) : null;
  if (node && node.type === 'MemberExpression' && !node.optional) {
    const base = replyPath(node.object, held);
    if (!base) return null;
    if (!node.computed && isIdent(node.property)) return [...base, node.property.name];
    const p = node.property;
    if (node.computed && p.type === 'Literal') {
      if (typeof p.value === 'string' && p.value !== '') return [...base, p.value];
      if (Number.isInteger(p.value) && p.value >= 0) return [...base, String(p.value)];
    }
  }
  return null;
}

function literalName(node) {
  if (node && node.type === 'Literal' && typeof node.value === 'string') return node.value.trim();
  if (node && node.type === 'TemplateLiteral' && node.expressions.length === 0)
    return node.quasis[0].value.cooked.trim();
  return '';
}

// The variable a call stores and the expression it stores, or null.
function storeCall(node) {
  if (!node || node.type !== 'CallExpression' || node.arguments.length !== 2) return null;
  const c = node.callee;
  const pm =
    c.type === 'MemberExpression' &&
    !c.computed &&
    isIdent(c.property, 'set') &&
    c.object.type === 'MemberExpression' &&
    !c.object.computed &&
    isIdent(c.object.object, 'pm') &&
    kPmScopes.has(c.object.property.name);
  const bru =
    c.type === 'MemberExpression' &&
    !c.computed &&
    isIdent(c.object, 'bru') &&
    kBruSetters.has(c.property.name);
  if (!pm && !bru) return null;
  const name = literalName(node.arguments[0]);
  return name ? { name, value: node.arguments[1] } : null;
}

export function jsonPathOf(segments) {
  return segments.join('.');
}

// What a script gives: {extracts: [{var, jsonPath}], stores: [names], rest: bool, unreadable}.
// `rest` is true when the script does anything besides holding the reply and storing its fields.
export function readScript(text) {
  const out = { extracts: [], stores: [], rest: false, unreadable: false };
  const src = String(text || '');
  if (src.trim() === '') return out;
  let ast;
  try {
    ast = parse(src, {
      ecmaVersion: 'latest',
      sourceType: 'script',
      allowReturnOutsideFunction: true,
    });
  } catch {
    out.unreadable = true;
    return out;
  }
  const held = new Map();
  for (const st of ast.body) {
    if (st.type === 'EmptyStatement') continue;
    if (st.type === 'VariableDeclaration') {
      let plain = true;
      for (const d of st.declarations) {
        const path = d.init && isIdent(d.id) ? replyPath(d.init, held) : null;
        if (path) held.set(d.id.name, path);
        else plain = false;
      }
      if (!plain) out.rest = true;
      continue;
    }
    const store = st.type === 'ExpressionStatement' ? storeCall(st.expression) : null;
    if (!store) {
      out.rest = true;
      continue;
    }
    out.stores.push(store.name);
    const path = replyPath(store.value, held);
    if (path && path.length > 0) out.extracts.push({ var: store.name, jsonPath: jsonPathOf(path) });
    else out.rest = true;
  }
  return out;
}
