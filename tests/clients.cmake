# qlsquid's protocol in-process: request lines, answers, fail modes, channels side by side.
if(TARGET squid_helper)
  ql_test(SquidHelper_test SquidHelper_test.cpp THREADED LIBS squid_helper platform_testing)
endif()

# qlsquid through a real Squid with the sample configuration and the real service, started by the
# test itself on a free loopback port with scratch folders (no system service).
if(NOT WIN32 AND TARGET DODUDir AND TARGET qlsquid)
  # qlsquid wants DODUDir and the sample lists beside it.
  ql_python_test(squid_helper network/squid_test.py LABEL network TIMEOUT 600
                 ARGS --bin $<TARGET_FILE_DIR:qlsquid>)
endif()

# The browser extension (clients/browser/): its lint (ESLint and web-ext lint, from npm into a
# project-local node_modules/), and the extension in a real headless Chromium against the real
# service (Debian's chromium, chromium-driver and python3-selenium; scripts/setup.sh --test
# installs them) and in Debian's firefox-esr (driven by npm's puppeteer-core). Not part of the
# sanitizer builds: nothing of the C++ changes in these tests, and the other tests run the
# service under the sanitizers already.
if(NOT WIN32 AND NOT QL_SANITIZE AND TARGET DODUDir)
  # The extension's pure helpers in Node's own test runner, no browser.
  add_test(NAME browser_unit
           COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/extension_unit.test.mjs)
  set_tests_properties(browser_unit PROPERTIES LABELS "unit")
  # The options: the administrator's (managed storage) over the person's over the defaults.
  add_test(NAME browser_settings_unit
           COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/settings_unit.test.mjs)
  set_tests_properties(browser_settings_unit PROPERTIES LABELS "unit")
  # The Debian package's tool that writes those settings into Chromium's and Firefox's policies.
  add_test(NAME browser_policy
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/package/browser_policy_test.py)
  set_tests_properties(browser_policy PROPERTIES LABELS "unit"
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  # The extension's list filter in Node against the real service, over generated lists.
  add_test(NAME browser_filter_differential
           COMMAND ${CMAKE_COMMAND} -E env QL_BIN=$<TARGET_FILE_DIR:DODUDir>
                   node --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/filter_differential.test.mjs)
  set_tests_properties(browser_filter_differential PROPERTIES LABELS "unit" TIMEOUT 300)
  add_test(NAME browser_lint COMMAND ${PROJECT_SOURCE_DIR}/clients/browser/lint.sh)
  set_tests_properties(browser_lint PROPERTIES LABELS "browser" TIMEOUT 600)
  # The extension in Chromium, driven by Debian's python3 with python3-selenium, whatever
  # python3 comes first on the PATH: ql_chromium_test(name script).
  function(ql_chromium_test name script)
    add_test(NAME ${name}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/${script}
                     --bin $<TARGET_FILE_DIR:DODUDir>
                     --extension ${PROJECT_SOURCE_DIR}/clients/browser/extension
                     --out ${PROJECT_BINARY_DIR}/browser-test)
    set_tests_properties(${name} PROPERTIES LABELS "browser" TIMEOUT 900
                         ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endfunction()
  ql_chromium_test(browser_extension browser_test.py)
  # Everything a page loads, from listed hosts, listed addresses and clean hosts, in Chromium.
  ql_chromium_test(browser_requests requests_chromium_test.py)
  # The same extension in Debian's firefox-esr over WebDriver BiDi: puppeteer-core comes with the
  # lint tools into clients/browser/node_modules, so the lint runs first.
  add_test(NAME browser_extension_firefox
           COMMAND node ${CMAKE_CURRENT_SOURCE_DIR}/browser/firefox_test.mjs
                   --bin $<TARGET_FILE_DIR:DODUDir>
                   --extension ${PROJECT_SOURCE_DIR}/clients/browser/extension
                   --out ${PROJECT_BINARY_DIR}/browser-test)
  set_tests_properties(browser_extension_firefox PROPERTIES LABELS "browser" TIMEOUT 900
                       DEPENDS browser_lint)
  # Everything a page loads, in Firefox.
  add_test(NAME browser_requests_firefox
           COMMAND node ${CMAKE_CURRENT_SOURCE_DIR}/browser/requests_firefox_test.mjs
                   --bin $<TARGET_FILE_DIR:DODUDir>
                   --extension ${PROJECT_SOURCE_DIR}/clients/browser/extension)
  set_tests_properties(browser_requests_firefox PROPERTIES LABELS "browser" TIMEOUT 900
                       DEPENDS browser_lint)
endif()
