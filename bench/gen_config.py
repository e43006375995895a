#!/usr/bin/env python3
"""Writes a benchmark configuration document:
gen_config.py PATH PORT MAPPINGS TOKEN [on|off [DIVERA_URL ACCESS_KEY]].

It names only what an administrator may edit, so the same text serves as the
service's config.json (the service adds the secrets) and as the body of a
configuration PUT. Deliveries run in dry run unless a Divera URL and access key are
given. Every mapping is enabled and carries a channel pattern and three templates.
Only the last one matches the channel "bench-alarm", so a message is tested against
all of them before the one delivery happens. TOKEN is also the metrics token; "off"
switches the delivery journal off (it is on by default).
"""

import json
import sys

MATCHING_CHANNEL = "bench-alarm"


def mapping(index, count):
    last = index == count - 1
    return {
        "id": f"bench-{index:04d}",
        "name": f"Benchmark rule {index}",
        "enabled": True,
        "source": "",
        # Anchored alternations, as senders' rules usually are; all but one miss.
        "channel_regex": "^bench-(alarm|fire)$" if last else f"^unit-{index:04d}-(alarm|fire)$",
        "target": "alarm",
        "title_template": "{{if .Title}}{{.Title}}{{else}}ALARM{{end}}",
        "text_template": "{{.Message}} (Kanal {{.Channel}}, Priorität {{.Priority}})",
        "address_template": "{{if .Address}}{{.Address}}{{else}}{{.Raw.location}}{{end}}",
        "notification_type": 2,
        "send_push": True,
    }


def mappings(count):
    return [mapping(i, count) for i in range(count)]


def ingress(token):
    return {
        "allow_unauthenticated": False,
        "ntfy_tokens": {"*": token},
        "webhook_tokens": {"*": token},
        "gotify_tokens": [token],
    }


def divera(url, key):
    # Without a Divera, a dry run: deliveries are built and echoed, nothing is sent.
    return {"base_url": url, "access_key": key, "timeout_seconds": 15, "dry_run": not url}


def main(argv):
    if len(argv) not in (5, 6, 8) or (len(argv) > 5 and argv[5] not in ("on", "off")):
        sys.exit("usage: gen_config.py PATH PORT MAPPINGS TOKEN [on|off [DIVERA_URL ACCESS_KEY]]")
    path, port, count, token = argv[1], int(argv[2]), int(argv[3]), argv[4]
    journal = len(argv) == 5 or argv[5] == "on"
    url, key = (argv[6], argv[7]) if len(argv) == 8 else ("", "")
    doc = {
        "version": 1,
        "server": {"listen": f"127.0.0.1:{port}", "admin_username": "admin", "metrics_token": token},
        "divera": divera(url, key),
        "ingress": ingress(token),
        "mappings": mappings(count),
        "journal": {"enabled": journal, "retention_days": 30, "max_entries": 100000},
    }
    with open(path, "w", encoding="utf-8") as out:
        json.dump(doc, out, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main(sys.argv)
