// Applies the colour theme chosen in the "theme" cookie before the first paint. Without the
// cookie, with "auto" or with any other value the system's preference decides.
(function () {
  "use strict";
  try {
    var match = /(?:^|;\s*)theme=([^;]*)/.exec(document.cookie);
    if (!match) return;
    var theme = match[1];
    if (theme === "dark" || theme === "light") {
      document.documentElement.setAttribute("data-theme", theme);
    }
  } catch (e) {
    // The page stays readable in the system's theme.
  }
})();

// A page transition cut short (the page left again while it runs, or skipped by the browser)
// rejects the transition's promises, and nothing else waits on them: marked as handled here,
// in the one script that runs before the page is first shown, so the console stays quiet.
(function () {
  "use strict";
  function ignore() {}
  function quiet(event) {
    var transition = event.viewTransition;
    if (!transition) return;
    transition.ready.catch(ignore);
    transition.finished.catch(ignore);
    transition.updateCallbackDone.catch(ignore);
  }
  addEventListener("pageswap", quiet);
  addEventListener("pagereveal", quiet);
})();
