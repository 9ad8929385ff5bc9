#!/usr/bin/python3
"""Signs in on the development stack's web page in headless Chromium.

usage: browser_sign_in.py LOGIN_URL EMAIL OUT_FILE

Opens LOGIN_URL, submits EMAIL, and writes the kestrova:// callback address the
page sent the browser to into OUT_FILE. A headless browser does not launch
external handlers, so the address is read from the browser's own navigation
log (DevTools "Network.requestWillBeSent" / redirect events) instead.
"""
import json
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def callback_from_log(driver, scheme):
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        params = message.get("params", {})
        candidates = []
        if message.get("method") == "Network.requestWillBeSent":
            candidates.append(params.get("request", {}).get("url", ""))
            redirect = params.get("redirectResponse") or {}
            headers = {k.lower(): v for k, v in (redirect.get("headers") or {}).items()}
            candidates.append(headers.get("location", ""))
        elif message.get("method") in ("Page.frameRequestedNavigation", "Page.navigatedWithinDocument"):
            candidates.append(params.get("url", ""))
        elif message.get("method") == "Network.responseReceivedExtraInfo":
            headers = {k.lower(): v for k, v in (params.get("headers") or {}).items()}
            candidates.append(headers.get("location", ""))
        for url in candidates:
            if url and url.lower().startswith(scheme + "://"):
                return url
    return None


def main():
    login_url, email, out_file = sys.argv[1:4]
    profile = tempfile.mkdtemp(prefix="kestrova-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    try:
        driver.set_page_load_timeout(30)
        driver.get(login_url)
        field = driver.find_element(By.CSS_SELECTOR, "input[type=email], input[name=email]")
        field.send_keys(email)
        field.submit()
        callback = None
        deadline = time.time() + 30
        while callback is None and time.time() < deadline:
            callback = callback_from_log(driver, "kestrova")
            if callback is None:
                time.sleep(0.2)
        if callback is None:
            print("no kestrova:// navigation seen; page: " + driver.current_url, file=sys.stderr)
            return 1
        with open(out_file, "w") as out:
            out.write(callback)
        return 0
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
