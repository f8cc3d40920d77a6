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
