// Adding a passkey on the settings page. The server asks for a fresh sign-in first when the
// session is old; the sign-in page then leads back here.
import { startRegistration } from "/assets/webauthn-helper.js";

const section = document.getElementById("passkey-section");
const button = document.getElementById("add-passkey-btn");
const status = document.getElementById("passkey-status");

function setStatus(text) {
  if (status) status.textContent = text;
}

async function readJSON(response) {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

async function addPasskey() {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = "Waiting for authenticator…";
  setStatus("");
  try {
    const optionsResponse = await fetch("/auth/passkey/register/options", {
      method: "POST",
      credentials: "same-origin",
    });
    if (!optionsResponse.ok) {
      const answer = await readJSON(optionsResponse);
      if (answer.reauth) {
        window.location.href = answer.reauth;
        return;
      }
      const text = [answer.error, answer.reason].filter(Boolean).join(". ");
      throw new Error(text || "Failed to get options");
    }
    const credential = await startRegistration(await optionsResponse.json());
    const verify = await fetch("/auth/passkey/register/verify", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(credential),
    });
    if (verify.ok) {
      window.location.reload();
      return;
    }
    const answer = await readJSON(verify);
    setStatus("Error: " + (answer.error || "Registration failed"));
  } catch (error) {
    setStatus("Error: " + (error instanceof Error ? error.message : String(error)));
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

if (section) section.style.display = "block";
if (button) button.addEventListener("click", addPasskey);
