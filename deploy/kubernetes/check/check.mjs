// Checks a Kubernetes manifest offline: every document against the API's
// schema (the validators that kubernetes-models generates from the
// Kubernetes OpenAPI definitions), with fields the schema does not know
// refused as well. With --policy, the DaemonSet is also held to the
// settings that this project's manifest keeps (the node's namespaces, the
// priority class, the capabilities, the limits...); an edited manifest may
// drop some of them and still be valid.
//
//   node check.mjs [--policy] MANIFEST.yaml
//
// It also names the lowest Kubernetes version whose API knows every field
// that the manifest uses (of those that came late; older API servers drop
// such a field with a warning instead of refusing the object).
//
// The schema validators accept unknown fields, as the API server's lax
// decoding does, so a misspelt key (hostPid) would pass them and be dropped
// by the cluster without a word. Each document is therefore validated
// through a proxy that records which keys the validator reads: a validator
// reads every key that its schema defines (and every key of a map), so a
// key it never read is unknown.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { Namespace } from "kubernetes-models/v1";
import { DaemonSet } from "kubernetes-models/apps/v1";

const models = { "v1/Namespace": Namespace, "apps/v1/DaemonSet": DaemonSet };

function tracked(value, path, unread) {
  if (value === null || typeof value !== "object") return value;
  const keys = Object.keys(value);
  for (const k of keys) unread.add(`${path}/${k}`);
  return new Proxy(value, {
    get(target, key, receiver) {
      if (typeof key === "string" && Object.hasOwn(target, key)) {
        unread.delete(`${path}/${key}`);
        return tracked(target[key], `${path}/${key}`, unread);
      }
      return Reflect.get(target, key, receiver);
    },
  });
}

function validate(doc) {
  const Model = models[`${doc.apiVersion}/${doc.kind}`];
  if (!Model) return [`no schema for ${doc.apiVersion} ${doc.kind}`];
  const unread = new Set();
  // The model's own validate() runs on a copy, which would read every key;
  // its validator is called on the tracked document instead.
  try {
    Model.prototype.validate.call(tracked(doc, "", unread));
  } catch (e) {
    return [e.message];
  }
  return [...unread].map((p) => `${p}: unknown field`);
}

// What the agent needs of its DaemonSet, beyond a valid object.
function policy(ds) {
  const errs = [];
  const need = (ok, what) => ok || errs.push(what);
  const pod = ds.spec?.template?.spec ?? {};
  const containers = pod.containers ?? [];
  need(pod.hostPID === true, "hostPID must be true");
  need(pod.hostNetwork === true, "hostNetwork must be true");
  need(pod.dnsPolicy === "ClusterFirstWithHostNet", "dnsPolicy must be ClusterFirstWithHostNet");
  need(pod.priorityClassName === "system-node-critical", "priorityClassName must be system-node-critical");
  need((pod.tolerations ?? []).some((t) => t.operator === "Exists" && !t.key && !t.effect), "a toleration of every taint");
  const ru = ds.spec?.updateStrategy;
  need(ru?.type === "RollingUpdate" && ru?.rollingUpdate?.maxUnavailable === "10%", "RollingUpdate with maxUnavailable 10%");
  need(containers.length === 1, "one container");
  for (const c of containers) {
    const sc = c.securityContext ?? {};
    need(sc.readOnlyRootFilesystem === true, `${c.name}: readOnlyRootFilesystem`);
    // The image's design (packaging/image_security.sh): an ordinary user
    // whose capabilities come from file capabilities, which take effect
    // under no new privileges because the runtime puts the added
    // capabilities in the container's permitted set.
    need(sc.runAsNonRoot === true, `${c.name}: runAsNonRoot`);
    need(Number.isInteger(sc.runAsUser) && sc.runAsUser > 0, `${c.name}: runAsUser an ordinary user`);
    need(Number.isInteger(sc.runAsGroup) && sc.runAsGroup > 0, `${c.name}: runAsGroup an ordinary group`);
    need(sc.allowPrivilegeEscalation === false, `${c.name}: allowPrivilegeEscalation false`);
    need(sc.privileged !== true, `${c.name}: not privileged`);
    need(JSON.stringify(sc.capabilities?.drop) === '["ALL"]', `${c.name}: drop ALL capabilities`);
    need(
      JSON.stringify([...(sc.capabilities?.add ?? [])].sort()) === '["DAC_READ_SEARCH","SYS_NICE","SYS_PTRACE"]',
      `${c.name}: add exactly SYS_PTRACE, DAC_READ_SEARCH and SYS_NICE`,
    );
    for (const kind of ["requests", "limits"]) {
      need(c.resources?.[kind]?.cpu && c.resources?.[kind]?.memory, `${c.name}: cpu and memory ${kind}`);
    }
    const mounts = c.volumeMounts ?? [];
    const config = mounts.find((m) => m.mountPath === "/etc/orvek-agent");
    need(config?.readOnly === true, `${c.name}: the configuration mounted read-only on /etc/orvek-agent`);
    const vol = (pod.volumes ?? []).find((v) => v.name === config?.name);
    need(vol?.secret?.secretName, "the configuration comes from a Secret");
    need(
      vol?.secret?.defaultMode === 0o440 && pod.securityContext?.fsGroup === sc.runAsGroup,
      "the configuration readable by the pod's group only (fsGroup = runAsGroup, defaultMode 0440)",
    );
  }
  for (const v of pod.volumes ?? []) {
    need(!(v.hostPath && v.hostPath.path.replace(/\/+$/, "") === ""), `volume ${v.name}: no hostPath mount of /`);
  }
  return errs;
}

// The namespace the DaemonSet goes into must admit its pods: hostPID,
// hostNetwork and the added capabilities pass only the privileged level.
function namespacePolicy(ns) {
  const level = ns.metadata?.labels?.["pod-security.kubernetes.io/enforce"];
  return level === "privileged" ? [] : ["the Namespace must carry pod-security.kubernetes.io/enforce: privileged"];
}

// Fields that later Kubernetes versions added, by the version that made
// them generally available, newest first.
const lateFields = [
  ["1.30", "securityContext.appArmorProfile", (pod, c) => pod.securityContext?.appArmorProfile ?? c?.securityContext?.appArmorProfile],
  ["1.20", "startupProbe", (pod, c) => c?.startupProbe],
  ["1.19", "securityContext.seccompProfile", (pod, c) => pod.securityContext?.seccompProfile ?? c?.securityContext?.seccompProfile],
];

function lowestVersion(docs) {
  for (const [version, field, used] of lateFields) {
    for (const doc of docs) {
      const pod = doc?.spec?.template?.spec;
      if (!pod) continue;
      const containers = [...(pod.containers ?? []), ...(pod.initContainers ?? [])];
      if (containers.some((c) => used(pod, c)) || used(pod, null)) return `${version} (${field})`;
    }
  }
  return "1.9 (apps/v1)";
}

const args = process.argv.slice(2);
const withPolicy = args[0] === "--policy";
if (withPolicy) args.shift();
const file = args[0];
if (!file || args.length !== 1) {
  console.error("usage: node check.mjs [--policy] MANIFEST.yaml");
  process.exit(2);
}
let failed = false;
let daemonSets = 0;
const valid = [];
let text;
try {
  text = readFileSync(file, "utf8");
} catch (e) {
  console.log(`${file}: ${e.message}`);
  process.exit(1);
}
for (const d of parseAllDocuments(text)) {
  if (d.errors.length) {
    console.log(`${file}: YAML: ${d.errors.map((e) => e.message).join("; ")}`);
    failed = true;
    continue;
  }
  const doc = d.toJS();
  if (doc === null) continue;
  const name = `${doc.kind}/${doc.metadata?.name}`;
  const errs = validate(doc);
  if (doc.kind === "DaemonSet") {
    daemonSets++;
    if (withPolicy) errs.push(...policy(doc).map((e) => `policy: ${e}`));
  }
  if (doc.kind === "Namespace" && withPolicy) errs.push(...namespacePolicy(doc).map((e) => `policy: ${e}`));
  for (const e of errs) console.log(`${file}: ${name}: ${e}`);
  if (errs.length) failed = true;
  else console.log(`${file}: ${name}: valid${withPolicy && doc.kind === "DaemonSet" ? ", and meets the policy" : ""}`);
  valid.push(doc);
}
if (withPolicy && daemonSets !== 1) {
  console.log(`${file}: policy: expected one DaemonSet, found ${daemonSets}`);
  failed = true;
}
if (!failed) console.log(`${file}: needs Kubernetes ${lowestVersion(valid)} or later`);
process.exit(failed ? 1 : 0);
