"""The dashboard's pages through a real server on 127.0.0.1: sign-in and sessions, tenant
isolation on every page, escaping of hostile names, what each page shows; and one test in
headless Chromium (Debian's chromium and chromium-driver, driven by selenium)."""

import http.client
import os
import re
import shutil
import subprocess
import sys
import textwrap
import urllib.parse

import numpy as np
import pandas as pd
import pytest

import tallyra
from tallyra.utilities._dag_frame import derivation_of
from tallyra.utilities.korval32_dag import DAGTracker, wrap_dataframe_dag
from tallyra.utilities.persistence import HostedStorage, SQLiteStorage

from conftest import SERVICE_KEYS, connected_store
from test_rowstore_pipeline import credit_pipeline

HOSTILE = "<script>alert(1)</script>"


class Browser:
    """Requests as a browser makes them, with http.client: a cookie kept, redirects not
    followed, so that each answer can be looked at."""

    def __init__(self, url):
        self.url = urllib.parse.urlsplit(url)
        self.cookie = None

    def send(self, method, path, form=None, cookie=None):
        conn = http.client.HTTPConnection(self.url.hostname, self.url.port, timeout=60)
        headers = {}
        cookie = self.cookie if cookie is None else cookie
        if cookie:
            headers["Cookie"] = "tallyra_session=" + cookie
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            conn.request(method, path, body=body, headers=headers)
            answer = conn.getresponse()
            text = answer.read().decode("utf-8")
        finally:
            conn.close()
        return answer.status, answer, text

    def get(self, path, cookie=None):
        return self.send("GET", path, cookie=cookie)

    def sign_in(self, key, back="/runs"):
        status, answer, _ = self.send("POST", "/sign-in", {"key": key, "next": back})
        assert status == 303, status
        self.cookie = re.match(r"tallyra_session=([^;]*)", answer.getheader("Set-Cookie"))[1]
        return answer


def signed_in(service, key="key-acme"):
    browser = Browser(service.url)
    browser.sign_in(key)
    return browser


@pytest.fixture(scope="module", params=["sqlite", "postgres"])
def site(request, tmp_path_factory):
    """One service over a store of each back end with acme's records: a live credit run (with
    its fairness record), an abandoned run, a run and results with hostile names, and uploads;
    globex has one run."""
    from service_server import running_service

    folder = tmp_path_factory.mktemp("pages")
    with connected_store(request.param, folder, "service.db") as storage, \
            running_service(storage, SERVICE_KEYS) as service:
        service.storage = storage
        with DAGTracker(api_key="key-acme", service_url=service.url,
                        pipeline_name="credit") as tracker:
            apps, m, outputs = credit_pipeline(tracker, 200)
            run = tracker._pipeline_id
            assert tracker.flush() is True
            hosted = HostedStorage(api_url=service.url, api_key="key-acme")
            DAGTracker.persist_results(hosted, run, m["app_id"].tolist(), outputs,
                                       source_df=apps)
        service.credit = (run, m, outputs)
        # a run left running by a writer that has exited
        script = textwrap.dedent(f"""
            from tallyra.utilities.persistence import HostedStorage
            print(HostedStorage(api_url={service.url!r}, api_key="key-acme")
                  .create_pipeline("left behind"))
        """)
        service.abandoned = int(subprocess.run([sys.executable, "-c", script], check=True,
                                               capture_output=True, text=True).stdout)
        # hostile names: a run, a source column (through the DAG, so that dot draws it), a key
        tracker = DAGTracker(pipeline_name=HOSTILE)
        df = wrap_dataframe_dag(pd.DataFrame({HOSTILE: [1.0, 2.0], "x": [3.0, 4.0]}), tracker,
                                "t&<b>", protected=[HOSTILE])
        df["y"] = df[HOSTILE] * 2 + df["x"]
        hostile_run = tracker.persist_to_storage(hosted)
        DAGTracker.persist_results(hosted, hostile_run, [HOSTILE, "plain"], {"y": df["y"]})
        service.hostile = hostile_run
        # uploads: binary predictions with known rates, and one of probabilities
        tallyra.configure(api_key="key-acme", service_url=service.url)
        frame = pd.DataFrame({"income": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
                              "sex": ["f", "m", "f", "m", "f", "m"],
                              HOSTILE: [1, 1, 1, 1, 2, 2],
                              "label": [1, 1, 0, 1, 0, 1]})
        service.upload = tallyra.upload(
            predictions=np.array([1, 1, 0, 1, 0, 1]), test_df=frame, label_column="label",
            protected_columns=["sex", HOSTILE], model_name=HOSTILE, model_version="1")["upload_id"]
        service.soft_upload = tallyra.upload(
            predictions=np.array([0.2, 0.9, 0.4, 0.7, 0.1, 0.8]), test_df=frame,
            label_column="label", protected_columns=["sex"], model_name="soft",
            model_version="2")["upload_id"]
        globex = HostedStorage(api_url=service.url, api_key="key-globex")
        service.globex_run = globex.create_pipeline("globex-only")
        globex.store_results(service.globex_run, [("G-1", "score", 1, 0.5, None)])
        yield service


def acme_pages(site):
    run, m, _ = site.credit
    return ["/runs", f"/runs/{run}", f"/rows?key={m['app_id'].iloc[3]}", "/uploads",
            f"/uploads/{site.upload}"]


# -- sign-in and sessions -----------------------------------------------------------------------

def test_every_page_without_a_valid_session_redirects_to_sign_in(site):
    from tallyra.service.session import Sessions

    browser = Browser(site.url)
    good = signed_in(site).cookie
    payload, mac = good.split(".")
    other = Sessions(site.app.state.keys, b"another secret of 32 bytes......")
    forged = {
        "none": "", "garbage": "not-a-token", "tampered payload": payload[:-2] + "xx." + mac,
        "another secret": other.issue("acme", "0" * 64),
        "expired": site.app.state.sessions.issue("acme", _hash("key-acme"), now=0),
        "a tenant with no key": site.app.state.sessions.issue("nobody", _hash("key-acme")),
        "another key's tag": site.app.state.sessions.issue("acme", _hash("key-globex")),
    }
    for page in acme_pages(site):
        for why, cookie in forged.items():
            status, answer, _ = browser.get(page, cookie=cookie or "x")
            assert status == 303, (page, why)
            location = answer.getheader("Location")
            assert location == "/sign-in?" + urllib.parse.urlencode({"next": page}), (page, why)
        assert browser.get(page, cookie=good)[0] == 200, page


def _hash(key):
    from tallyra.service.auth import key_hash

    return key_hash(key)


def test_sign_in_sets_a_strict_http_only_cookie_that_is_not_the_key(site):
    browser = Browser(site.url)
    status, answer, text = browser.send("POST", "/sign-in", {"key": "key-wrong", "next": "/runs"})
    assert status == 401 and "not known" in text and answer.getheader("Set-Cookie") is None
    answer = browser.sign_in("key-acme", back="/uploads")
    assert answer.getheader("Location") == "/uploads"
    cookie = answer.getheader("Set-Cookie")
    flags = {part.strip().lower() for part in cookie.split(";")[1:]}
    assert {"httponly", "samesite=strict", "path=/"} <= flags
    assert "key-acme" not in cookie and _hash("key-acme") not in cookie
    status, _, text = browser.get("/runs")
    assert status == 200 and 'id="tenant">acme<' in text
    # the JSON API takes bearer keys only, never the page's session
    assert browser.get("/v1/pipelines")[0] == 401
    status, answer, _ = browser.send("POST", "/sign-out", {})
    assert status == 303 and 'tallyra_session=""' in answer.getheader("Set-Cookie")


@pytest.mark.parametrize("back", ["//evil.example/x", "https://evil.example/", "/\\evil.example",
                                  "runs", ""])
def test_sign_in_returns_only_to_a_page_of_this_site(site, back):
    answer = Browser(site.url).sign_in("key-acme", back=back)
    assert answer.getheader("Location") == "/runs"


def test_a_session_ends_when_its_key_is_removed(tmp_path):
    from service_server import running_service

    from tallyra.service import KeyRing
    from tallyra.service.auth import add_key

    keys = tmp_path / "keys.jsonl"
    key = add_key(keys, "acme")
    with SQLiteStorage(tmp_path / "s.db") as storage, \
            running_service(storage, KeyRing.from_file(keys)) as service:
        browser = signed_in(service, key)
        assert browser.get("/runs")[0] == 200
        keys.write_text("")
        assert browser.get("/runs")[0] == 303


# -- the pages ----------------------------------------------------------------------------------

def test_the_runs_page(site):
    run, _, _ = site.credit
    status, answer, text = signed_in(site).get("/runs")
    assert status == 200
    assert "default-src 'none'" in answer.getheader("Content-Security-Policy")
    credit_row = re.search(r'<tr class="status-(\w+)" data-name="credit">(.*?)</tr>', text, re.S)
    assert credit_row[1] == "completed"
    nodes, edges = (site.storage.count("nodes", run), site.storage.count("edges", run))
    assert f">{nodes:,}<" in credit_row[2] and f">{edges:,}<" in credit_row[2]
    left = re.search(r'<tr class="status-(\w+)" data-name="left behind">(.*?)</tr>', text, re.S)
    assert left[1] == "abandoned" and "its writer is gone" in left[2]
    assert "globex-only" not in text


def test_a_run_page_shows_its_fairness_record_and_column_risks(site):
    run, _, _ = site.credit
    status, _, text = signed_in(site).get(f"/runs/{run}")
    assert status == 200
    fairness = re.search(r'<dl class="facts" id="fairness">(.*?)</dl>', text, re.S)[1]
    assert "true: steps of the run derive from protected data" in fairness
    assert "applications.age" in fairness
    risks = {m[0]: m[1:] for m in re.findall(
        r"<tr(?: class=\"protected\")?>\s*<td>([^<]*)</td>\s*<td>(\w+)</td>\s*"
        r"<td class=\"num\">(\w+)</td>\s*<td class=\"num\">(\w+)</td>\s*"
        r"<td class=\"num\">([^<]*)</td>", text)}
    protected, derived, tainted, risk = risks["applications.age"]
    # every step derived from a protected column carries a tainted word
    assert protected == "PROTECTED" and int(derived) > 0 and tainted == derived
    assert float(risk) > 0
    assert risks["applications.income"][0] == "no" and int(risks["applications.income"][1]) > 0
    # a run that stored no nodes cannot tell
    status, _, text = signed_in(site).get(f"/runs/{site.abandoned}")
    assert status == 200 and "No fairness record was sent" in text
    assert "the run stores no nodes" in text


def test_the_decision_page_explains_each_result_of_the_key(site):
    run, m, outputs = site.credit
    key = m["app_id"].iloc[3]
    status, _, text = signed_in(site).get("/rows?" + urllib.parse.urlencode({"key": key}))
    assert status == 200
    sections = text.split('<section class="decision">')[1:]
    assert len(sections) == 2  # approved and score
    approved = next(s for s in sections if s.startswith("\n  <h2>approved = "))
    want = derivation_of(outputs["approved"], 3)
    assert f'<span class="value">{bool(want.value)}</span>' in approved
    assert re.search(r'<tr class="protected"><td>age</td><td>applications\.age</td>', approved)
    assert "<svg" in approved and "</svg>" in approved and "<script" not in approved
    (stored,) = [r for r in site.storage.get_results(key) if r["output_name"] == "approved"]
    assert stored["input_hash"] in approved
    # the constants of the score, and each step's formula
    assert re.search(r"<td>mul, the right operand</td><td class=\"value\">0\.45</td>", approved)
    assert "&lt; 0.35</code>" in approved
    # a column stored on the way by a step with a constant is a row of its own, unnumbered
    assert re.search(r"<td></td><td>age_term</td>\s*<td><code>67 - age</code></td>", approved)


@pytest.mark.parametrize("page", ["/rows?key=APP-nobody", "/rows?key=G-1", "/runs/999",
                                  "/runs/abc", "/runs/99999999999999999999", "/uploads/999",
                                  "/uploads/-1"])
def test_what_the_tenant_does_not_have_is_the_404_page(site, page):
    status, _, text = signed_in(site).get(page)
    assert status == 404 and "<h1>Not found</h1>" in text


def test_another_tenants_pages_are_404_and_its_lists_empty(site):
    globex = signed_in(site, "key-globex")
    for page in acme_pages(site)[1:]:
        if page == "/uploads":
            continue
        status, _, text = globex.get(page)
        assert status == 404, page
        assert "credit" not in text
    for page in ("/runs", "/uploads"):
        status, _, text = globex.get(page)
        assert status == 200 and "credit" not in text and "left behind" not in text
        assert "soft" not in text
    assert "globex-only" in globex.get("/runs")[2]
    assert globex.get("/rows?key=G-1")[0] == 200


def test_hostile_names_are_shown_as_text(site):
    acme = signed_in(site)
    escaped = "&lt;script&gt;alert(1)&lt;/script&gt;"
    pages = ["/runs", f"/runs/{site.hostile}", "/rows?" + urllib.parse.urlencode({"key": HOSTILE}),
             "/uploads", f"/uploads/{site.upload}",
             "/rows?" + urllib.parse.urlencode({"key": HOSTILE + "-missing"})]
    for page in pages:
        status, _, text = acme.get(page)
        assert status in (200, 404), page
        assert "<script>" not in text and "alert(1)</" not in text, page
        assert escaped in text or "&amp;lt;script&amp;gt;" in text, page
    status, _, text = acme.get("/rows?" + urllib.parse.urlencode({"key": HOSTILE}))
    assert "<svg" in text and "t&amp;&lt;b&gt;" in text  # the table name, in the table and SVG


def test_the_upload_page_charts_approval_by_protected_group(site):
    acme = signed_in(site)
    status, _, text = acme.get(f"/uploads/{site.upload}")
    assert status == 200
    # predictions 1 1 0 1 0 1; labels 1 1 0 1 0 1; sex f m f m f m
    assert "<th>accuracy</th><td class=\"num\">100.0%</td>" in text
    assert "<th>approval rate</th><td class=\"num\">66.7%</td>" in text
    sex = text.split("<h3>sex</h3>")[1].split("</section>")[0]
    assert ">33.3% of 3<" in sex and ">100.0% of 3<" in sex and "<svg" in sex
    assert "<strong class=\"flag\">0.33</strong>" in sex and "four-fifths" in sex
    # the hostile column: groups 1 (4 rows, 3 approved) and 2 (2 rows, 1 approved)
    other = text.split("<h3>&lt;script&gt;alert(1)&lt;/script&gt;</h3>")[1].split("</section>")[0]
    assert ">75.0% of 4<" in other and ">50.0% of 2<" in other
    status, _, text = acme.get(f"/uploads/{site.soft_upload}")
    assert status == 200 and "predictions of 0 or 1 (these are not)" in text
    assert "No chart" in text


@pytest.mark.parametrize("body, says", [
    ({}, ["the model&#39;s predictions (outputs)", "protected columns (none were named)"]),
    ({"outputs": {"type": "list", "data": [1, 0]}, "protected_columns": ["c"],
      "protected_attributes": {"type": "dataframe",
                               "data": {"columns": ["c"], "index": [0, 1], "data": [[[1]], [{}]]}}},
     ["the test labels (y_test), for accuracy", "[1]", "{}"]),
    ({"outputs": {"type": "list", "data": [1, 0, 1]}, "protected_columns": ["c"],
      "protected_attributes": {"type": "dataframe",
                               "data": {"columns": ["c"], "index": [0], "data": [["a"]]}}},
     ["the values of c for every prediction"]),
])
def test_an_upload_that_lacks_what_the_page_needs_says_so(site, body, says):
    upload = site.storage.store_upload("acme", "partial", "1", body)
    status, _, text = signed_in(site).get(f"/uploads/{upload}")
    assert status == 200
    for words in says:
        assert words in text


def test_static_files_are_served_and_nothing_else(site):
    browser = Browser(site.url)
    for name, media in (("dashboard.css", "text/css"), ("dashboard.js", "text/javascript")):
        status, answer, text = browser.get("/static/" + name)
        assert status == 200 and answer.getheader("Content-Type").startswith(media) and text
    assert browser.get("/static/..%2fapp.py")[0] == 404
    assert browser.get("/static/session.py")[0] == 404


# -- in a real browser ----------------------------------------------------------------------------

def chromium_driver():
    """Headless Chromium with Debian's driver; nothing is downloaded."""
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
        pytest.skip("Debian's chromium and chromium-driver are not installed")
    os.environ["SE_OFFLINE"] = "true"  # Selenium Manager never fetches a driver
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot draws the derivation")
def test_in_chromium_sign_in_search_and_read_a_decision(service, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ready
    from selenium.webdriver.support.ui import WebDriverWait

    tracker = DAGTracker(pipeline_name="credit")
    apps, m, outputs = credit_pipeline(tracker, 300)
    storage = HostedStorage(api_url=service.url, api_key="key-acme")
    run = tracker.persist_to_storage(storage)
    DAGTracker.persist_results(storage, run, m["app_id"].tolist(), outputs, source_df=apps)
    key = m["app_id"].iloc[42]
    value = bool(derivation_of(outputs["approved"], 42).value)

    driver = chromium_driver()
    try:
        wait = WebDriverWait(driver, 30)
        driver.get(service.url + "/runs")
        wait.until(ready.presence_of_element_located((By.ID, "key")))
        assert "/sign-in" in driver.current_url
        driver.find_element(By.ID, "key").send_keys("key-acme")
        driver.find_element(By.CSS_SELECTOR, "form.sign-in button").click()
        wait.until(ready.presence_of_element_located((By.ID, "runs-table")))
        assert driver.find_element(By.ID, "tenant").text == "acme"
        assert driver.find_element(By.LINK_TEXT, "credit")
        box = driver.find_element(By.ID, "row-key")
        box.send_keys(key)
        driver.find_element(By.CSS_SELECTOR, "form.search button").click()
        wait.until(ready.presence_of_element_located((By.CSS_SELECTOR, "figure.derivation svg")))
        assert driver.find_element(By.ID, "row-key-shown").text == key
        sections = driver.find_elements(By.CSS_SELECTOR, "section.decision")
        approved = next(s for s in sections
                        if s.find_element(By.TAG_NAME, "h2").text.startswith("approved"))
        assert approved.find_element(By.CSS_SELECTOR, "h2 .value").text == str(value)
        protected = approved.find_elements(By.CSS_SELECTOR, "table.sources tr.protected")
        assert [r.find_elements(By.TAG_NAME, "td")[1].text for r in protected] == [
            "applications.age"]
        picture = approved.find_element(By.CSS_SELECTOR, "figure.derivation svg")
        assert picture.size["width"] > 100 and "applications.age" in picture.text
        shot = tmp_path / "decision.png"
        assert driver.save_screenshot(str(shot)) and shot.stat().st_size > 10_000
    finally:
        driver.quit()
