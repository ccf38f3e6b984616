"""Saves a screenshot of a dashboard page as a reviewer sees it, in headless Chromium (Debian's
chromium and chromium-driver, driven by selenium): the README's picture of the decision page.

    bash scripts/demo.sh --serve            # prints the address and the key
    .venv/bin/python scripts/screenshot.py URL KEY "/rows?key=APP-001042" docs/decision-page.png
"""

from __future__ import annotations

import argparse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ready
from selenium.webdriver.support.ui import WebDriverWait


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url", help="the service's address")
    parser.add_argument("key", help="an API key of the tenant")
    parser.add_argument("page", help="the page's path, e.g. /rows?key=APP-001042")
    parser.add_argument("out", help="the PNG file to write")
    parser.add_argument("--width", type=int, default=1200)
    parser.add_argument("--first", action="store_true",
                        help="only down to the page's second section (the first decision)")
    args = parser.parse_args()
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={args.width},900", "--hide-scrollbars"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(args.url.rstrip("/") + "/sign-in?next=" + args.page)
        driver.find_element(By.NAME, "key").send_keys(args.key)
        driver.find_element(By.CSS_SELECTOR, "form button, form input[type=submit]").click()
        WebDriverWait(driver, 30).until(ready.url_contains(args.page.split("?")[0]))
        height = driver.execute_script("return document.documentElement.scrollHeight")
        if args.first:
            second = driver.execute_script(
                "const s = document.querySelectorAll('section');"
                "return s.length > 1 ? s[1].getBoundingClientRect().top + window.scrollY : null;")
            height = int(second) if second else height
        driver.set_window_size(args.width, height)
        if not driver.save_screenshot(args.out):
            raise SystemExit(f"no screenshot written to {args.out}")
    finally:
        driver.quit()
    print(f"{args.out}: {args.page} at {args.width} x {height}")


if __name__ == "__main__":
    main()
