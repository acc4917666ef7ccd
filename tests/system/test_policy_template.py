"""The Group Policy template (installer/policy): both files well-formed, every string and
presentation that the ADMX names present in the English ADML, every presentation control
tied to an element of its policy, every policy explained and in the one category, and the
registry values that the template writes exactly the ones the agent reads (the table in
internal/config/policy.cpp), each of the kind the agent reads it as."""

import re
import xml.etree.ElementTree as ET

from harness.agent import REPO_ROOT

TEMPLATE = REPO_ROOT / "installer" / "policy"
ADMX = TEMPLATE / "tovrin-print-agent.admx"
ADML = TEMPLATE / "en-US" / "tovrin-print-agent.adml"
POLICY_CODE = REPO_ROOT / "internal" / "config" / "policy.cpp"
POLICY_KEY = "Software\\Policies\\Tovrin\\PrintAgent"
NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
REF = re.compile(r"^\$\((string|presentation)\.([^)]+)\)$")

# How each element (or a policy's own value) is written, as the agent's table names it.
KIND_OF_ELEMENT = {"text": "kText", "decimal": "kNumber", "boolean": "kSwitch", "list": "kList"}


def agent_values(code):
    """{registry name: kind} from the agent's table of policy values."""
    rows = re.findall(r'\{"(\w+)", PolicyKind::(\w+), "\w+"\}', code)
    assert rows, "no policy table found in policy.cpp"
    return dict(rows)


def template_values(admx_root):
    """{registry name below the policy key: kind} that the template writes, and the
    problems found while reading it (values outside the key, a name written twice)."""
    values, problems = {}, []

    def add(name, kind, where):
        if name in values:
            problems.append(f"{where}: {name} is written by more than one policy")
        values[name] = kind

    for policy in admx_root.iterfind("p:policies/p:policy", NS):
        where = policy.get("name")
        key = policy.get("key", "")
        if key.lower() != POLICY_KEY.lower():
            problems.append(f"{where}: key {key!r} is not {POLICY_KEY}")
        if policy.get("valueName"):
            add(policy.get("valueName"), "kSwitch", where)
        for element in policy.iterfind("p:elements/*", NS):
            tag = element.tag.split("}")[1]
            if tag == "list":
                sub = element.get("key", "")
                if not sub.lower().startswith(POLICY_KEY.lower() + "\\") or "\\" in sub[len(POLICY_KEY) + 1:]:
                    problems.append(f"{where}: list key {sub!r} is not a subkey of {POLICY_KEY}")
                    continue
                kind = "kNamedList" if element.get("explicitValue") == "true" else "kList"
                add(sub[len(POLICY_KEY) + 1:], kind, where)
            elif tag in KIND_OF_ELEMENT:
                if element.get("key"):
                    problems.append(f"{where}: element {element.get('id')} writes under another key")
                add(element.get("valueName"), KIND_OF_ELEMENT[tag], where)
            else:
                problems.append(f"{where}: element {tag} is not read by the agent")
    return values, problems


def template_problems(admx_text, adml_text, code_text):
    """Everything wrong with the template, as texts; [] when it is right."""
    problems = []
    try:
        admx = ET.fromstring(admx_text)
        adml = ET.fromstring(adml_text)
    except ET.ParseError as e:
        return [f"not well-formed: {e}"]
    strings = {s.get("id") for s in adml.iterfind("p:resources/p:stringTable/p:string", NS)}
    presentations = {p.get("id"): p for p in adml.iterfind("p:resources/p:presentationTable/p:presentation", NS)}

    for element in admx.iter():
        for attr, value in element.attrib.items():
            m = REF.match(value)
            if not m:
                continue
            kind, ident = m.groups()
            if kind == "string" and ident not in strings:
                problems.append(f"string {ident} ({attr}) is not in the ADML")
            if kind == "presentation" and ident not in presentations:
                problems.append(f"presentation {ident} is not in the ADML")

    categories = [c.get("name") for c in admx.iterfind("p:categories/p:category", NS)]
    if len(categories) != 1:
        problems.append(f"policies are to be grouped under one category, not {categories}")
    supported = {d.get("name") for d in admx.iterfind("p:supportedOn/p:definitions/p:definition", NS)}
    for policy in admx.iterfind("p:policies/p:policy", NS):
        name = policy.get("name")
        if not policy.get("explainText"):
            problems.append(f"{name}: no explanation")
        parent = policy.find("p:parentCategory", NS)
        if parent is None or parent.get("ref") not in categories:
            problems.append(f"{name}: not in the category")
        support = policy.find("p:supportedOn", NS)
        if support is None or support.get("ref") not in supported:
            problems.append(f"{name}: its supportedOn is not defined")
        ids = {e.get("id") for e in policy.iterfind("p:elements/*", NS)}
        m = REF.match(policy.get("presentation", ""))
        controls = set()
        if m and m.group(2) in presentations:
            controls = {c.get("refId") for c in presentations[m.group(2)]}
        if ids != controls:
            problems.append(f"{name}: elements {sorted(ids)} but presentation controls {sorted(controls)}")

    written, found = template_values(admx)
    problems += found
    read = agent_values(code_text)
    for name in sorted(read.keys() - written.keys()):
        problems.append(f"{name}: the agent reads it, the template doesn't set it")
    for name in sorted(written.keys() - read.keys()):
        problems.append(f"{name}: the template sets it, the agent doesn't read it")
    for name in sorted(read.keys() & written.keys()):
        if read[name] != written[name]:
            problems.append(f"{name}: the agent reads a {read[name]}, the template writes a {written[name]}")
    return problems


def test_template_matches_what_the_agent_reads():
    admx, adml, code = ADMX.read_text(), ADML.read_text(), POLICY_CODE.read_text()
    assert template_problems(admx, adml, code) == []
    assert len(agent_values(code)) == 7


def test_template_check_finds_each_kind_of_fault():
    """The check itself: a copy of the template with one fault each is caught."""
    admx, adml, code = ADMX.read_text(), ADML.read_text(), POLICY_CODE.read_text()
    # The policy that writes UpdateURL, cut out of the ADMX.
    start = admx.index('    <policy name="UpdateURL"')
    without_update = admx[:start] + admx[admx.index("</policy>", start) + len("</policy>\n"):]
    faults = [
        ("a value the agent reads is missing", without_update, adml, code,
         "UpdateURL: the agent reads it, the template doesn't set it"),
        ("a value the agent doesn't read", admx.replace('valueName="DefaultPrinter"', 'valueName="DefaultPrinterName"'),
         adml, code, "DefaultPrinterName: the template sets it, the agent doesn't read it"),
        ("a list of the wrong kind", admx.replace('NetworkPrinters" explicitValue="true"', 'NetworkPrinters"'), adml, code,
         "NetworkPrinters: the agent reads a kNamedList, the template writes a kList"),
        ("a string missing", admx, adml.replace('<string id="UpdateURL_Explain">', '<string id="UpdateURL_Explained">'),
         code, "string UpdateURL_Explain (explainText) is not in the ADML"),
        ("a presentation missing", admx, adml.replace('<presentation id="UpdateURL">', '<presentation id="Update">'),
         code, "presentation UpdateURL is not in the ADML"),
        ("a control without its element", admx, adml.replace('refId="AllowedOriginsOnly"', 'refId="OriginsOnly"'), code,
         "AllowedOrigins: elements ['AllowedOriginsList', 'AllowedOriginsOnly'] but presentation controls "
         "['AllowedOriginsList', 'OriginsOnly']"),
        ("not well-formed", admx.replace("</policies>", ""), adml, code, "not well-formed: "),
        ("the agent reads one more value", admx, adml,
         code.replace('{"UpdateURL", PolicyKind::kText, "update_url"},',
                      '{"UpdateURL", PolicyKind::kText, "update_url"},\n    {"ProxyURL", PolicyKind::kText, "proxy_url"},'),
         "ProxyURL: the agent reads it, the template doesn't set it"),
    ]
    for name, admx_copy, adml_copy, code_copy, want in faults:
        assert admx_copy != admx or adml_copy != adml or code_copy != code, name
        problems = template_problems(admx_copy, adml_copy, code_copy)
        assert any(p.startswith(want) for p in problems), (name, problems)
