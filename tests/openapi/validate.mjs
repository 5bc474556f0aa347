// Validates the OpenAPI document offline, in three steps: the OpenAPI 3.1 schema and every
// $ref resolving (swagger-parser); each schema in the document compiled as JSON Schema
// 2020-12, the dialect of OpenAPI 3.1 (ajv); and the rules neither checks: every path
// template parameter declared as a path parameter, operation ids unique.
//   node tests/openapi/validate.mjs src/api/openapi.json
import { readFile } from "node:fs/promises";
import SwaggerParser from "@apidevtools/swagger-parser";
import Ajv2020 from "ajv/dist/2020.js";

const METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

function pointer(...tokens) {
  return "#/" + tokens.map((t) => encodeURIComponent(String(t).replaceAll("~", "~0").replaceAll("/", "~1"))).join("/");
}

function resolve(doc, value) {
  if (!value || !value.$ref) return value;
  return value.$ref
    .slice(2)
    .split("/")
    .reduce((at, t) => at[t.replaceAll("~1", "/").replaceAll("~0", "~")], doc);
}

// Pointers to every schema the operations and components hold.
function schemaPointers(doc) {
  const found = Object.keys(doc.components?.schemas ?? {}).map((n) => pointer("components", "schemas", n));
  const content = (base, c) => Object.keys(c ?? {}).forEach((type) => c[type].schema && found.push(pointer(...base, "content", type, "schema")));
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      (op.parameters ?? []).forEach((p, i) => p.schema && found.push(pointer("paths", path, method, "parameters", i, "schema")));
      if (op.requestBody) content(["paths", path, method, "requestBody"], op.requestBody.content);
      for (const [status, answer] of Object.entries(op.responses ?? {}))
        content(["paths", path, method, "responses", status], answer.content);
    }
  }
  return found;
}

function ruleErrors(doc) {
  const errors = [];
  const ids = new Set();
  for (const [path, item] of Object.entries(doc.paths)) {
    const templated = [...path.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]);
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      if (op.operationId) {
        if (ids.has(op.operationId)) errors.push(`duplicate operationId ${op.operationId}`);
        ids.add(op.operationId);
      }
      const declared = [...(item.parameters ?? []), ...(op.parameters ?? [])]
        .map((p) => resolve(doc, p))
        .filter((p) => p.in === "path")
        .map((p) => p.name);
      for (const name of templated)
        if (!declared.includes(name)) errors.push(`${method.toUpperCase()} ${path}: path parameter ${name} not declared`);
      for (const name of declared)
        if (!templated.includes(name)) errors.push(`${method.toUpperCase()} ${path}: parameter ${name} not in the path`);
    }
  }
  return errors;
}

const file = process.argv[2];
if (!file) {
  console.error("usage: validate.mjs OPENAPI.json");
  process.exit(2);
}
try {
  const text = await readFile(file, "utf8");
  // A parsed object each time: validate() takes a string for a path, and changes what it is given.
  await SwaggerParser.validate(JSON.parse(text));
  const doc = JSON.parse(text);
  const ajv = new Ajv2020({ strict: false, validateFormats: false });
  ajv.addSchema(doc, "doc");
  for (const at of schemaPointers(doc)) ajv.getSchema("doc" + at);
  const errors = ruleErrors(doc);
  if (errors.length) throw new Error(errors.join("\n"));
  console.log(`${file}: valid OpenAPI ${doc.openapi}, ${Object.keys(doc.paths).length} paths`);
} catch (err) {
  console.error(`${file}: ${err.message}`);
  process.exit(1);
}
