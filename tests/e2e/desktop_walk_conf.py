#!/usr/bin/env python3
"""Compares a conf-file the desktop walk made with what the walk did.

    desktop_walk_conf.py ACTUAL BASELINE EXPECTED

BASELINE is the conf-file of the first start (the default configuration);
EXPECTED lists, one per line and tab-separated, what the walk changed:

    import_urls URL...
    server      NAME FAMILY(2|23) ADDRESS PORT
    pool        NAME TYPE TEST_HOST RECHECK MEMBER,MEMBER...
    rule        NAME HOSTNAMES ACTION TARGET       (rules in order; none: the baseline's)

Servers, pools and rules are compared field by field with everything else
the file holds: every other attribute must be as the baseline has it (a
rule's as the baseline's Default rule, a server's as a plain server's
defaults). Prints the differences and exits 1 when there are any.
"""
import difflib
import sys
import xml.etree.ElementTree as ET

PLAIN_DEFAULTS = {"protocol": "plain", "plain_use_tcp": "0"}


def fields(values, drop=()):
    return " ".join(f"{k}={v!r}" for k, v in sorted(values.items()) if k not in drop)


def attributes(element, drop=()):
    return fields(element.attrib, drop)


# The root and the settings; the import URLs (whitespace-separated in the
# file) as given, else as the file has them.
def head(root, urls=None):
    lines = [f"root {attributes(root)}"]
    for settings in root.findall("Settings"):
        lines.append(f"settings {attributes(settings)}")
        for checker in settings.findall("DnsChecker"):
            kept = checker.get("importUrls", "").split()
            lines.append(f"checker {attributes(checker, ('importUrls',))} importUrls={(urls or kept)!r}")
    return lines


def summary(path):
    root = ET.parse(path).getroot()
    names = {}
    for element in root.iter():
        if element.tag in ("DnsServer", "DnsPool") and "name" in element.attrib:
            names[element.get("id")] = element.get("name")
    lines = head(root)
    servers = []
    for server in root.findall("DnsServer"):
        values = dict(server.attrib)
        if values.get("protocol") == "plain":
            values.setdefault("port", "53")
        servers.append(f"server {fields(values, ('id',))}")
    lines += sorted(servers)
    for pool in root.findall("DnsPool"):
        members = [names.get(m.get("id"), "?" + m.get("id")) for m in pool.findall("DnsServer")]
        relays = [names.get(m.get("id"), "?" + m.get("id")) for m in pool.findall("DnsServerRelay")]
        lines.append(f"pool {attributes(pool, ('id',))} servers={members!r} relays={relays!r}")
    for rule in root.findall("Rule"):
        target = names.get(rule.get("action_id"), "") if rule.get("action_id") != "0" else ""
        lines.append(f"rule {attributes(rule, ('action_id',))} target={target!r}")
    return lines


def expected(baseline_path, spec_path):
    base = ET.parse(baseline_path).getroot()
    spec = [line.rstrip("\n").split("\t") for line in open(spec_path) if line.strip()]
    urls = next((line[1:] for line in spec if line[0] == "import_urls"), None)
    lines = head(base, urls)
    servers = []
    for line in spec:
        if line[0] == "server":
            name, family, address, port = line[1:]
            servers.append(f"server {fields(dict(PLAIN_DEFAULTS, name=name, af=family, ip=address, port=port))}")
    lines += sorted(servers)
    for line in spec:
        if line[0] == "pool":
            name, kind, host, recheck, members = line[1:]
            pool = {"name": name, "type": kind, "redundancy_test_host": host, "redundancy_recheck_delay": recheck}
            lines.append(f"pool {fields(pool)} servers={members.split(',')!r} relays={[]!r}")
    default = base.find("Rule[@name='Default']")
    rules = [line[1:] for line in spec if line[0] == "rule"]
    if not rules:
        rules = [[r.get("name"), r.get("hostnames"), r.get("action"), ""] for r in base.findall("Rule")]
    for name, hostnames, action, target in rules:
        rule = dict(default.attrib, name=name, hostnames=hostnames, action=action)
        lines.append(f"rule {fields(rule, ('action_id',))} target={target!r}")
    return lines


def main():
    actual_path, baseline_path, spec_path = sys.argv[1:4]
    try:
        actual = summary(actual_path)
    except (OSError, ET.ParseError) as error:
        print(f"cannot read {actual_path}: {error}")
        return 1
    want = expected(baseline_path, spec_path)
    if actual == want:
        return 0
    for line in difflib.unified_diff(want, actual, "what the walk did", "the saved conf-file", lineterm="", n=0):
        print(line)
    return 1


if __name__ == "__main__":
    sys.exit(main())
