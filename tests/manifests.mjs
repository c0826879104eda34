// The Kubernetes manifests as the tests see them, offline: against the API's
// schema (kubernetes-models, installed here by `npm ci`), against the rules of
// the "restricted" Pod Security Standard, an autoscaler against the workload
// it scales, and turned into what podman plays.
//
//   node manifests.mjs check FILE...   every problem on a line; status 1 if any
//   node manifests.mjs play FILE NAME  the workload as podman kube play runs it,
//                                      named NAME: a Deployment as it is, a
//                                      DaemonSet's pod template as a Pod (podman
//                                      plays no DaemonSet before 4.7)
//   node manifests.mjs load FILE       the rate its pods hold, and their CPU
//                                      limit in processors or "none"
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { DaemonSet, Deployment } from "kubernetes-models/apps/v1";
import { HorizontalPodAutoscaler } from "kubernetes-models/autoscaling/v2";
import { Pod } from "kubernetes-models/v1";

const models = {
	"apps/v1 DaemonSet": DaemonSet,
	"apps/v1 Deployment": Deployment,
	"v1 Pod": Pod,
	"autoscaling/v2 HorizontalPodAutoscaler": HorizontalPodAutoscaler,
};
// The workloads that have replicas for an autoscaler to set.
const scalable = ["apps/v1 Deployment", "apps/v1 StatefulSet", "apps/v1 ReplicaSet"];

function documents(file) {
	return parseAllDocuments(readFileSync(file, "utf8")).map((document) => {
		if (document.errors.length > 0)
			throw new Error(`${file}: ${document.errors.map((e) => e.message).join("; ")}`);
		return document.toJS();
	});
}

// What the workload runs in each pod: a Pod's own, or a workload's template.
function podOf(object) {
	return object.kind === "Pod" ? object.spec : object.spec?.template?.spec;
}

// The restricted standard as it applies to pods that mount no volumes and
// open no ports, with the two settings this project asks for on top: a
// read-only root and no service account token.
function restrictedProblems(pod) {
	const problems = [];
	const podContext = pod.securityContext ?? {};
	if (pod.automountServiceAccountToken !== false)
		problems.push("automountServiceAccountToken is not false");
	for (const shared of ["hostNetwork", "hostPID", "hostIPC"])
		if (pod[shared]) problems.push(`${shared} is set`);
	const containers = [...(pod.initContainers ?? []), ...(pod.containers ?? [])];
	for (const container of containers) {
		const own = container.securityContext ?? {};
		const said = (problem) => problems.push(`container ${container.name}: ${problem}`);
		if (own.privileged) said("is privileged");
		if (own.allowPrivilegeEscalation !== false) said("allowPrivilegeEscalation is not false");
		if (own.readOnlyRootFilesystem !== true) said("readOnlyRootFilesystem is not true");
		if ((own.runAsNonRoot ?? podContext.runAsNonRoot) !== true) said("runAsNonRoot is not true");
		const user = own.runAsUser ?? podContext.runAsUser;
		if (user === undefined || user === 0) said("runAsUser is not a user other than root");
		const seccomp = (own.seccompProfile ?? podContext.seccompProfile)?.type;
		if (seccomp !== "RuntimeDefault" && seccomp !== "Localhost")
			said("seccompProfile is not RuntimeDefault or Localhost");
		const capabilities = own.capabilities ?? {};
		if (!(capabilities.drop ?? []).includes("ALL")) said("capabilities do not drop ALL");
		for (const added of capabilities.add ?? [])
			if (added !== "NET_BIND_SERVICE") said(`capability ${added} is added`);
	}
	return problems;
}

// An autoscaler must aim at a workload that it can scale, and one among the
// files checked with it, by its API version, kind and name.
function autoscalerProblems(autoscaler, objects) {
	const target = autoscaler.spec.scaleTargetRef;
	const kind = `${target.apiVersion} ${target.kind}`;
	if (!scalable.includes(kind)) return [`scaleTargetRef ${kind} has no replicas to scale`];
	const found = objects.some((o) => `${o.apiVersion} ${o.kind}` === kind && o.metadata?.name === target.name);
	return found ? [] : [`scaleTargetRef ${kind} ${target.name} is not among the files checked`];
}

function check(files) {
	let problems = 0;
	const objects = files.flatMap((file) => documents(file).map((object) => ({ file, object })));
	const all = objects.map(({ object }) => object);
	for (const { file, object } of objects) {
		const said = (problem) => {
			console.log(`${file}: ${object.kind} ${object.metadata?.name}: ${problem}`);
			problems++;
		};
		const model = models[`${object.apiVersion} ${object.kind}`];
		if (model === undefined) {
			said("not a kind these checks know");
			continue;
		}
		try {
			new model(object).validate();
		} catch (error) {
			said(error.message);
			continue;
		}
		if (object.kind === "HorizontalPodAutoscaler") autoscalerProblems(object, all).forEach(said);
		else restrictedProblems(podOf(object)).forEach(said);
	}
	return problems === 0 ? 0 : 1;
}

function workload(file) {
	const objects = documents(file);
	if (objects.length !== 1) throw new Error(`${file}: not one object`);
	return objects[0];
}

function play(file, name) {
	const object = workload(file);
	const played =
		object.kind === "DaemonSet"
			? { apiVersion: "v1", kind: "Pod", metadata: { ...object.spec.template.metadata }, spec: object.spec.template.spec }
			: object;
	played.metadata = { ...played.metadata, name };
	// JSON is YAML, and leaves nothing to quote.
	console.log(JSON.stringify(played, null, 2));
	return 0;
}

// Kubernetes writes processors as "2", "1.5" or "1500m".
function processors(quantity) {
	const text = String(quantity);
	return text.endsWith("m") ? Number(text.slice(0, -1)) / 1000 : Number(text);
}

function load(file) {
	const [container] = podOf(workload(file)).containers;
	const limit = container.resources?.limits?.cpu;
	console.log(`${container.args[0]} ${limit === undefined ? "none" : processors(limit)}`);
	return 0;
}

const [verb, ...operands] = process.argv.slice(2);
const verbs = { check: () => check(operands), play: () => play(...operands), load: () => load(...operands) };
if (verbs[verb] === undefined) {
	console.error("usage: node manifests.mjs check FILE... | play FILE NAME | load FILE");
	process.exit(2);
}
process.exitCode = verbs[verb]();
