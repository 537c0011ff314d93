#!/usr/bin/env python3
"""Writes the realistic seeds of every target into corpus/<target>/ (seed-* files).

Inputs that ever found a fault are kept beside them under their own names (crash-*) and are
never rewritten here."""
import base64
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def example(name):
    with open(os.path.join(ROOT, "examples", name), encoding="utf-8") as f:
        return f.read()


def component(path, mode="NORMAL", parent="mav.zone1", weight=10, slave=""):
    return {"className": "FIELD", "nodePath": path, "parentCode": parent,
            "reserveNode": {"nodePath": slave}, "loadPercent": weight,
            "currentMode": mode, "type": "ACTIVE", "lastSwitchTime": None}


def envelope(components, success=True):
    return json.dumps({"success": success, "body": {"components": components}})


FILTER = json.loads(example("travine.json"))["router"]["topology"]["filter"]

HTTP = [
    "GET /status HTTP/1.1\r\nHost: router\r\n\r\n",
    "GET /topology HTTP/1.1\r\nHost: router\r\n\r\n",
    "GET /api/v1/x HTTP/1.1\r\nHost: router\r\nVEX-FORCE-NODE: mav.zone1.node1\r\n\r\n",
    "GET /api/v1/x HTTP/1.1\r\nHost: router\r\nVEX-GO-NODE: zone1.node2\r\n\r\n",
    "GET /a?b=c HTTP/1.1\r\nHost: router\r\nX-Zeb-Host: api.example\r\nvex-rest-id: r1\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: router\r\nVEX-TENANT: t1\r\nVEX-SUBSYSTEMCODE: s1\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: router\r\nVEX_OPERATION_ID: op\r\n\r\n",
    "HEAD /status HTTP/1.1\r\nHost: router\r\n\r\n",
    "POST /x HTTP/1.1\r\nHost: router\r\nContent-Length: 5\r\n\r\nhello",
    "POST /x HTTP/1.1\r\nHost: router\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "GET /x HTTP/1.0\r\n\r\n",
    "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcGET /y HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /x HTTP/1.1\r\nHost: a\r\n",
]
ROUTE_PAYLOAD = json.dumps({"routes": {"mav": {"masterNode": {"nodePath": "MAV.ZONE1.NODE1", "type": "NORMAL"},
                                               "slaveNode": {"nodePath": "mav.zone2.node1"}}}})
ROUTE_REPAIR = json.dumps({"routes": {"mav": {"masterNode": {"nodePath": "mav.rep", "type": "REPAIR"},
                                              "slaveNode": {"nodePath": "mav.rep.r"}}}})


def token(payload):
    return (base64.b64encode(b'{"alg":"none","typ":"JWT"}').decode() + "." +
            base64.b64encode(payload.encode()).decode() + ".")


SUBSCRIBED = json.dumps({"data": [{"subsystems": [{"deployment_units": [{"deployment_unit_instances": [
    {"uuid": "u-1", "subscription": {"id": 7, "expiration_date_msec": 4102444800000}}]}]}]}]})
UNITS = json.dumps({"total": 2, "data": [
    {"custom_objects": {"ZEB": {"deploymentUnit": "oru-nginx", "subsystem": "ORU"}}, "last_modify_time": 1700000000000},
    {"action": "DELETED", "deploymentUnit": "old", "subsystem": "ORU", "last_modify_time": 1700000000001}]})
NOTICE_FORCED = json.dumps({"node_path": "/mav", "custom_objects": {"ZEB": {"deploymentUnit": "u", "subsystem": "s"}}})
NOTICE_CHANGE = json.dumps({"type": "DeploymentUnitChangePayload", "action": "UPDATED"})


def post(target, body, fields=""):
    return f"POST {target} HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n{fields}Content-Length: {len(body.encode())}\r\n\r\n{body}"


SEEDS = {
    "url": ["http://127.0.0.1:9053/mock/leaf-components", "https://localhost/a b~c", "udp://127.0.0.1:514",
            "tcp://10.0.0.1:1", "HTTP://127.0.0.1:0/", "http://:80/", "http://127.0.0.1:65536", "http://host.invalid:8080/x?y#z"],
    "wildcard": ["/api/*\0/api/v1/users", "*.json\0/a/b.json", "/a?c\0/abc", "ab?\0ab", "/api/*\0/ap", "*\0", "/x/*/y\0/x/q/y"],
    "json_filter": [json.dumps(FILTER) + "\0" + json.dumps(json.loads(envelope([component("mav.a")]))["body"]),
                    json.dumps(FILTER) + "\0" + json.dumps(json.loads(example("mock_responces/si-topology-info.json"))["body"]),
                    json.dumps([{"components": [{"filter": {".type": "A", "set": {".x": "/body/..", ".y": ".z"}}, "children": [{"filter": {"set": {".p": "."}}}]}]}]) + "\0" + json.dumps({"components": [{"type": "a", "z": 1, "children": [{"p": 2}]}]}),
                    json.dumps([{"node": [{"filter": {"set": {".n": ".name"}}}]}]) + "\0" + json.dumps({"node": {"name": "x", "node": {"name": "y", "node": [{"name": "z"}]}}})],
    "topology": [envelope([component("mav.zone1.node1", slave="mav.zone2.node1"), component("mav.zone1.node2", "REPAIR")]) + "\0" +
                 envelope([component("mav.zone1.node1"), component("mav.zone2.node1", parent="mav.zone2", weight=0)]),
                 envelope([component("MAV.Zone1.Node1")]),
                 envelope([component("mav.x")], success=False),
                 example("mock_responces/si-leaf-components.json"),
                 example("mock_responces/si-topology-info.json")],
    "rule_chain": ["/api/v1\nVEX-FORCE-NODE: mav.a.b", "/x\nVEX-GO-NODE: rep", "/x\nVEX_OPERATION_ID: op",
                   "/x\nX-Zeb-Host: api-west.example.org", "/svc/x\nX-Zeb-Host: b", "/x\nVEX-TENANT: t1\nVEX-SUBSYSTEMCODE: s1",
                   "/k/abc\nHost: a", "/x\nVEX-ROUTE: " + token(ROUTE_PAYLOAD), "/x\nVEX-FORCE-NODE: a\nVEX-FORCE-NODE: b",
                   "/compat/lost?x=1\nvex_tenant: t0\nVEX-TENANT: t1"],
    "route_token": [ROUTE_PAYLOAD, ROUTE_REPAIR, json.dumps({"routes": {"mav": {"slaveNode": {"nodePath": "S.1"}}}}),
                    json.dumps({"routes": {"other": {}}}), "{", ""],
    "registry_answers": ["\0" + SUBSCRIBED, "\1" + UNITS, "\1" + json.dumps({"total": 0, "data": []}),
                         "\1" + json.dumps({"total": 5, "data": [{"last_modify_time": "x"}]}),
                         "\0" + SUBSCRIBED.replace("4102444800000", "1")],
    "config": [example("travine.json"), example("merger.json"), example("registry.json"), "{}", "[]",
               json.dumps({"type": "PROXY", "mav_root": "m", "proxy": {"listen": "http://127.0.0.1:1", "locations": {"/a/*": "@u"},
                                                                         "@u": {"http://127.0.0.1:2": {"weight": 3}, "rate": "5r/s"}}})],
    "http_client": ["HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                    "HTTP/1.0 404 Not Found\r\n\r\nnot here", "HTTP/1.1 204 No Content\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "garbage\r\n\r\n", ""],
    "router_server": HTTP,
    "proxy_server": HTTP + ["GET /proxy/status HTTP/1.1\r\nHost: p\r\n\r\n",
                            "GET /x HTTP/1.1\r\nHost: p\r\nX-Zeb-Host: api\r\nContent-Length: 2\r\n\r\nab"],
    "notice_server": [post("/pell/notice", NOTICE_FORCED, "rs-force-update: true\r\n"), post("/pell/notice", NOTICE_CHANGE),
                      post("/pell/notice", NOTICE_FORCED), post("/other", "{}"), "GET /pell/notice HTTP/1.1\r\n\r\n",
                      post("/pell/notice", "not json")],
    # A side (0 server, 1 client), the scenario's settings, then one event a byte (see
    # event_order_fuzz.cpp): the upload with "100 Continue" whose peer ends its half before the
    # owner decides, writes taken in part, refusals, the time limit and its grace, resets, cancels.
    "event_order": [bytes([0, 24, 1, 0, 2, 4]), bytes([0, 10, 40, 0, 1, 4, 6, 1, 2, 7, 4, 7]),
                    bytes([0, 105, 2, 0, 1, 7, 2]), bytes([0, 132, 30, 0, 5, 6, 5]), bytes([0, 0, 2, 0, 1, 3, 4]),
                    bytes([1, 8, 0, 3, 4, 5, 6]), bytes([1, 2, 0, 2, 2, 3, 4, 8, 6]), bytes([1, 0, 0, 3, 4, 6]),
                    bytes([1, 1, 1]), bytes([1, 8, 9])],
    "log": ["plain text", "line\nfeed\r\ttab\x01\x7f", "\xff\xfe utf-8 \xc3\xa9", "%s %n %d", "\\x41"],
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.remove(os.path.join(folder, name))
        for i, seed in enumerate(seeds):
            data = seed.encode("utf-8", "surrogateescape") if isinstance(seed, str) else seed
            if target == "log":
                data = seed.encode("latin-1")
            with open(os.path.join(folder, f"seed-{i:02d}"), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
