// Passkey sign-in on the sign-in page: any passkey of this site, no user name typed.
import { refusal, startAuthentication } from "/assets/webauthn-helper.js";

const section = document.getElementById("passkey-section");
const button = document.getElementById("passkey-btn");
const errorBox = document.getElementById("passkey-error");

function showError(message) {
  if (!errorBox) return;
  errorBox.textContent = message;
  errorBox.className = message ? "form-error" : "";
  errorBox.style.display = message ? "" : "none";
}

async function signIn() {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = "Waiting for authenticator…";
  showError("");
  try {
    const optionsResponse = await fetch("/auth/passkey/login/options", {
      method: "POST",
      credentials: "same-origin",
    });
    if (!optionsResponse.ok) {
      throw new Error((await refusal(optionsResponse)) || "Failed to get options");
    }
    const assertion = await startAuthentication(await optionsResponse.json());
    const verify = await fetch("/auth/passkey/login/verify", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(assertion),
    });
    if (verify.ok) {
      // The page carries only a target the server already accepted.
      const next = document.querySelector('input[name="next"]');
      window.location.href = next && next.value ? next.value : "/";
      return;
    }
    showError((await refusal(verify)) || "Passkey sign in failed");
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    showError("Passkey sign in failed: " + message);
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

if (section) section.style.display = "block";
if (button) button.addEventListener("click", signIn);
