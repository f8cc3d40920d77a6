// Passkey-only sign-up on the registration page: the account first, then its passkey, while
// the session the account came with is fresh.
import { refusal, startRegistration } from "/assets/webauthn-helper.js";

const section = document.getElementById("passkey-section");
const button = document.getElementById("passkey-register-btn");
const errorBox = document.getElementById("passkey-error");
const usernameInput = document.getElementById("username");
const applicationInput = document.getElementById("application");

function showError(message) {
  if (!errorBox) return;
  errorBox.textContent = message;
  errorBox.className = message ? "form-error" : "";
  errorBox.style.display = message ? "" : "none";
}

async function readJSON(response) {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

function postJSON(path, value) {
  return fetch(path, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(value),
  });
}

// The page after a sign-up that waits for the administrator.
function showSubmitted() {
  const container = document.querySelector(".auth-container");
  if (!container) return;
  const title = document.createElement("h1");
  title.className = "page-title";
  title.textContent = "Create account";
  const notice = document.createElement("p");
  notice.className = "form-success";
  notice.textContent =
    "Your account has been submitted for review. " +
    "You will be able to log in once an admin approves it.";
  const footer = document.createElement("p");
  footer.className = "auth-footer";
  const link = document.createElement("a");
  link.href = "/login";
  link.textContent = "Sign in";
  footer.append("Already have an account? ", link);
  container.replaceChildren(title, notice, footer);
}

async function signUp() {
  const username = usernameInput ? usernameInput.value.trim() : "";
  if (!username) {
    if (usernameInput) usernameInput.focus();
    return;
  }
  if (!/^[A-Za-z0-9_-]+$/.test(username)) {
    showError("Username may only contain letters, numbers, hyphens, and underscores");
    return;
  }
  const request = { username };
  if (applicationInput) {
    const application = applicationInput.value.trim();
    if (!application) {
      applicationInput.focus();
      return;
    }
    request.application = application;
  }

  const label = button.textContent;
  button.disabled = true;
  button.textContent = "Creating account…";
  showError("");
  try {
    const created = await postJSON("/auth/passkey/create-user", request);
    if (!created.ok) {
      showError((await refusal(created)) || "Failed to create account");
      return;
    }
    const pending = (await readJSON(created)).pending === true;

    button.textContent = "Waiting for authenticator…";
    const optionsResponse = await fetch("/auth/passkey/register/options", {
      method: "POST",
      credentials: "same-origin",
    });
    if (!optionsResponse.ok) {
      throw new Error((await refusal(optionsResponse)) || "Failed to get registration options");
    }
    const credential = await startRegistration(await optionsResponse.json());
    const verify = await postJSON("/auth/passkey/register/verify", credential);
    if (verify.ok) {
      if (pending) showSubmitted();
      else window.location.href = "/";
      return;
    }
    showError((await refusal(verify)) || "Passkey registration failed");
  } catch (error) {
    showError(
      "Passkey registration failed: " + (error instanceof Error ? error.message : String(error)),
    );
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

if (section) section.style.display = "block";
if (button) button.addEventListener("click", signUp);
