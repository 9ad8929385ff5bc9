#!/usr/bin/python3
"""The development stack's web pages in a real browser (headless Chromium).

usage: browser_pages.py DEVSTACK_BINARY

Starts the stack on free ports, then, as a person would: opens the sign-in page
the app builds, types an e-mail address, presses "Sign in", and expects the
browser itself to be sent to the kestrova:// callback with the sign-in's state
and the page to say the sign-in is done instead of showing the form.
A policy that blocks the form's redirect shows up as no such navigation and a
console error. The other pages a browser shows are opened too: none may log a
console error or have a request blocked. Exits 77 when no browser is installed.
"""
import base64
import hashlib
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

CALLBACK = "kestrova://auth/callback"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def start_stack(binary, data_dir):
    process = subprocess.Popen([binary, "--data-dir", data_dir, "--port", "0", "--web-port", "0", "--quiet"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = process.stdout.readline()
    match = re.search(r"web site on (http://127\.0\.0\.1:\d+)", line)
    if not match:
        process.kill()
        raise SystemExit("the development stack did not start: " + line)
    return process, match.group(1)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="kestrova-chromium-")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.set_page_load_timeout(30)
    return driver, profile


def navigations(driver):
    """Addresses the browser itself went to (not Location headers it merely received)."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        params = message.get("params", {})
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(params.get("request", {}).get("url", ""))
        elif message.get("method") in ("Page.frameRequestedNavigation", "Page.frameNavigated"):
            urls.append(params.get("url", "") or params.get("frame", {}).get("url", ""))
    return urls


def console_errors(driver):
    return [entry["message"] for entry in driver.get_log("browser") if entry.get("level") == "SEVERE"]


def sign_in_address(site):
    verifier = secrets.token_urlsafe(48)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    state = secrets.token_urlsafe(16)
    query = urllib.parse.urlencode({"next": CALLBACK, "app_pkce_state": state,
                                    "app_pkce_code_challenge": challenge,
                                    "app_pkce_code_challenge_method": "S256"})
    return site + "/login?" + query, state


def main():
    if webdriver is None or not shutil.which("chromedriver"):
        if os.environ.get("CI") == "true":
            print("missing in CI (CI=true), where nothing may skip: chromium, chromedriver and python3-selenium")
            return 1
        print("skipped: needs chromium, chromedriver and python3-selenium")
        return 77
    data_dir = tempfile.mkdtemp(prefix="kestrova-devstack-")
    stack, site = start_stack(sys.argv[1], data_dir)
    driver, profile = browser()
    try:
        address, state = sign_in_address(site)
        driver.get(address)
        console_errors(driver)  # the page's own load is checked below with the rest
        driver.get_log("performance")
        driver.find_element(By.ID, "email").send_keys("person@example.test")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        callback = None
        deadline = time.time() + 20
        while callback is None and time.time() < deadline:
            callback = next((u for u in navigations(driver) if u.lower().startswith(CALLBACK)), None)
            time.sleep(0.2)
        errors = console_errors(driver)
        if check(callback is not None, "the browser was not sent to %s (page: %s; console: %s)"
                 % (CALLBACK, driver.current_url, errors)):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(callback).query)
            check(query.get("state") == [state], "the callback carries another state: %s" % callback)
            check(len(query.get("code", [""])[0]) > 0, "the callback carries no code: %s" % callback)
            print("sent to the callback with the sign-in's state")
        check(not errors, "console errors after signing in: %s" % errors)
        # What the person sees once the browser has handed the sign-in to the app.
        body = driver.find_element(By.TAG_NAME, "body").text
        check("Signed in. You can close this page and return to Kestrova." in body,
              "the page after signing in does not say so: %r" % body)
        check(not driver.find_elements(By.ID, "email"), "the sign-in form is still shown after signing in")

        for path in ("/", "/help", "/login?next=somewhere-else"):
            driver.get(site + path)
            # The refused link's page is an error answer by design; anything else it logs is not.
            errors = [e for e in console_errors(driver) if "status of 400" not in e or "next=" not in path]
            blocked = [u for u in navigations(driver) if u.startswith("http") and "127.0.0.1" not in u]
            check(not errors, "console errors on %s: %s" % (path, errors))
            check(not blocked, "requests leaving the stack on %s: %s" % (path, blocked))
            check(driver.find_element(By.TAG_NAME, "h1").text != "", "no heading on %s" % path)
    finally:
        driver.quit()
        stack.terminate()
        stack.wait()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(data_dir, ignore_errors=True)
    if failures:
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
