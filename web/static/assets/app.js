// The page behaviours that markup asks for with attributes. Pages work without them; they
// only save a click or ask before something that cannot be undone.
(function () {
  "use strict";

  // The form's own submission: no submit event and no validation, and it still works when a
  // control named "submit" shadows the method.
  function submitForm(form) {
    if (form) HTMLFormElement.prototype.submit.call(form);
  }

  function bind() {
    // A select with data-autosubmit submits its form when its value changes.
    document.querySelectorAll("[data-autosubmit]").forEach(function (element) {
      element.addEventListener("change", function () {
        submitForm(element.closest("form"));
      });
    });

    // A button with data-confirm asks first; declining cancels the click.
    document.querySelectorAll("[data-confirm]").forEach(function (element) {
      element.addEventListener("click", function (event) {
        if (!window.confirm(element.getAttribute("data-confirm"))) event.preventDefault();
      });
    });

    // A checkbox with data-toggle-target shows the element with that id while it is checked.
    // The page renders the target in its starting state.
    document.querySelectorAll("[data-toggle-target]").forEach(function (box) {
      var target = document.getElementById(box.getAttribute("data-toggle-target"));
      if (!target) return;
      box.addEventListener("change", function () {
        target.style.display = box.checked ? "" : "none";
      });
    });

    // Pasting an image anywhere on a page with an avatar input uploads it.
    document.addEventListener("paste", function (event) {
      var input = document.querySelector('input[name="avatar"]');
      if (!input || !event.clipboardData) return;
      var items = event.clipboardData.items;
      for (var i = 0; i < items.length; i++) {
        var item = items[i];
        if (item.kind !== "file" || item.type.indexOf("image/") !== 0) continue;
        var file = item.getAsFile();
        if (!file) return;
        var transfer = new DataTransfer();
        transfer.items.add(file);
        input.files = transfer.files;
        submitForm(input.form);
        return;
      }
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", bind);
  } else {
    bind();
  }
})();
