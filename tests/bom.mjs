// The bill of materials as the tests see it, offline: against the CycloneDX
// 1.6 JSON schema, with the validator of @cyclonedx/cyclonedx-library
// (installed here by `npm ci`).
//
//   node bom.mjs check FILE   every schema problem on a line, status 1 if
//                             any; else each component on a line as
//                             "TYPE NAME VERSION PURL"
import { readFileSync } from "node:fs";
import { Validation } from "@cyclonedx/cyclonedx-library";

// The schema version, as the library names its versions.
const schema_version = "1.6";

const [verb, file] = process.argv.slice(2);
if (verb !== "check" || file === undefined) {
	console.error("usage: node bom.mjs check FILE");
	process.exit(2);
}
const text = readFileSync(file, "utf8");
const problems = await new Validation.JsonStrictValidator(schema_version).validate(text);
if (problems !== null) {
	for (const problem of problems)
		console.log(`${problem.instancePath || "/"}: ${problem.message}`);
	process.exit(1);
}
for (const c of JSON.parse(text).components)
	console.log([c.type, c.name, c.version, c.purl ?? "-"].join(" "));
