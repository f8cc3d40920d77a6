// The page behaviours that markup asks for with attributes. Pages work without them; they
// only save a click or ask before something that cannot be undone.
(function () {
  "use strict";

  // The form's own submission: no submit event and no validation, and it still works when a
  // control named "submit" shadows the method.
  function submitForm(form) {
    if (form) HTMLFormElement.prototype.submit.call(form);
  }

  // The button a form's implicit submission clicks.
  function firstSubmit(form) {
    for (var i = 0; i < form.elements.length; i++) {
      var element = form.elements[i];
      if (element.type === "submit" && /^(BUTTON|INPUT)$/.test(element.tagName)) return element;
    }
    return null;
  }

  // The closed confirmation popup that holds the element, or null.
  function closedPopupOf(element) {
    var popup = element && element.closest("details.confirm-details");
    return popup && !popup.open ? popup : null;
  }

  // Opens a strip of tabs wider than its box at its start when its current tab is whole
  // there; otherwise scrolled just far enough to show that tab whole, clear of the fade at the
  // end that hides more tabs, with a whole tab at the start edge. A strip opened at its
  // current tab's middle shows a tab cut mid-word at each edge.
  function showCurrentTab(strip) {
    var current = strip.querySelector(".repo-tab.active");
    var room = strip.clientWidth;
    if (!current || strip.scrollWidth <= room) return;
    // Positions within the strip's content, whatever its scroll.
    var origin = strip.getBoundingClientRect().left + strip.clientLeft - strip.scrollLeft;
    var fade = parseFloat(getComputedStyle(document.documentElement).fontSize) * 2.5;
    var end = current.getBoundingClientRect().right - origin;
    var last = strip.scrollWidth - room;
    if (end <= room - fade) {
      strip.scrollLeft = 0;
      return;
    }
    // The least scroll that shows the tab whole; at the strip's end no fade is left.
    var least = Math.min(end + fade - room, last);
    var tabs = strip.querySelectorAll(".repo-tab");
    for (var i = 0; i < tabs.length; i++) {
      var start = tabs[i].getBoundingClientRect().left - origin;
      if (start < least - 0.5) continue;
      // Near the end the strip cannot scroll that far: room after its last tab lets it.
      if (start > last) strip.style.paddingInlineEnd = Math.ceil(start - last) + "px";
      strip.scrollLeft = start;
      return;
    }
  }

  function bind() {
    document.querySelectorAll(".repo-tabs, .patch-tab-nav").forEach(showCurrentTab);
    // What opened each open confirmation popup, for the focus to go back to when it closes.
    var openers = new WeakMap();

    // A select with data-autosubmit submits its form when its value changes. A closed select
    // changes its value at each arrow or letter key: a keyboard user walks the options and
    // sends the one reached with Enter, or by leaving the select.
    document.querySelectorAll("[data-autosubmit]").forEach(function (element) {
      var keyed = false;
      var pending = false;
      var submit = function () {
        pending = false;
        submitForm(element.closest("form"));
      };
      element.addEventListener("keydown", function (event) {
        if (event.key === "Enter") {
          if (pending) {
            event.preventDefault();
            submit();
          }
          return;
        }
        // The change a key makes comes before its keyup: an arrow's with the keydown, a
        // letter's with the character that follows it, in an input event of its own.
        keyed = true;
      });
      element.addEventListener("keyup", function () {
        keyed = false;
      });
      element.addEventListener("pointerdown", function () {
        keyed = false;
      });
      element.addEventListener("change", function () {
        if (keyed) pending = true;
        else submit();
      });
      element.addEventListener("blur", function () {
        if (pending) submit();
      });
    });

    // The hidden checkbox of a title's editor stands for a button: Enter flips it as Space does.
    document.querySelectorAll(".title-edit-toggle").forEach(function (box) {
      box.addEventListener("keydown", function (event) {
        if (event.key !== "Enter") return;
        event.preventDefault();
        box.click();
      });
    });

    // Enter in a field submits the form through its first submit button. Where that button
    // stands in a closed confirmation popup (the question, or the inert button put first so
    // that without scripts Enter does nothing), Enter opens the popup and moves to its answer
    // instead: only that button submits.
    document.addEventListener("keydown", function (event) {
      if (event.key !== "Enter" || event.isComposing) return;
      var field = event.target;
      if (!(field instanceof HTMLInputElement) || !field.form) return;
      var popup = closedPopupOf(firstSubmit(field.form));
      if (!popup) return;
      event.preventDefault();
      popup.open = true;
      openers.set(popup, field);
      var answer = popup.querySelector('button[type="submit"]:not([disabled])');
      if (answer) answer.focus();
    });

    // An open confirmation popup closes on Escape or a click outside it, sending nothing, and
    // focus goes back to what opened it: its summary, or the field whose Enter did. Left open,
    // the popup kept its answer focused, and the next Enter sent the form.
    document.addEventListener(
      "click",
      function (event) {
        var summary = event.target.closest("details.confirm-details > summary");
        if (summary) openers.set(summary.parentElement, summary);
      },
      true,
    );
    function closePopup(popup, refocus) {
      var opener = openers.get(popup) || popup.querySelector("summary");
      openers.delete(popup);
      popup.open = false;
      if (refocus && opener && opener.isConnected) opener.focus();
    }
    function openPopups() {
      return document.querySelectorAll("details.confirm-details[open]");
    }
    document.addEventListener("keydown", function (event) {
      if (event.key !== "Escape" || event.isComposing) return;
      var popups = openPopups();
      if (popups.length === 0) return;
      event.preventDefault();
      popups.forEach(function (popup) {
        closePopup(popup, true);
      });
    });
    document.addEventListener("click", function (event) {
      openPopups().forEach(function (popup) {
        if (popup.contains(event.target)) return;
        // A click on something that takes focus keeps it there.
        var focused = document.activeElement;
        closePopup(popup, !focused || focused === document.body || popup.contains(focused));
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
