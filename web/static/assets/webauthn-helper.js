// The browser side of the passkey ceremonies: the server's options in the WebAuthn JSON form
// become a navigator.credentials call, and the credential the browser gives back becomes the
// JSON response the server verifies. Binary values travel as base64url text without padding.

export function bufferToBase64url(buffer) {
  const bytes = new Uint8Array(buffer);
  let binary = "";
  for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function base64urlToBuffer(text) {
  const base64 = text.replace(/-/g, "+").replace(/_/g, "/");
  const binary = atob(base64 + "=".repeat((4 - (base64.length % 4)) % 4));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

function requireSupport() {
  if (!window.PublicKeyCredential || !navigator.credentials) {
    throw new Error("This browser does not support passkeys");
  }
}

function credentialDescriptors(list) {
  return (list || []).map((descriptor) => ({
    ...descriptor,
    id: base64urlToBuffer(descriptor.id),
  }));
}

// The members every response shares. Optional ones are left undefined, so JSON leaves them
// out rather than sending null.
function common(credential, response) {
  return {
    id: credential.id,
    rawId: bufferToBase64url(credential.rawId),
    response,
    type: credential.type,
    clientExtensionResults: credential.getClientExtensionResults(),
    authenticatorAttachment: credential.authenticatorAttachment || undefined,
  };
}

// Creates a passkey from creation options; gives back the registration response.
export async function startRegistration(options) {
  requireSupport();
  const publicKey = {
    ...options,
    challenge: base64urlToBuffer(options.challenge),
    user: { ...options.user, id: base64urlToBuffer(options.user.id) },
    excludeCredentials: credentialDescriptors(options.excludeCredentials),
  };
  const credential = await navigator.credentials.create({ publicKey });
  if (!credential) throw new Error("No passkey was created");
  const response = credential.response;
  const json = {
    clientDataJSON: bufferToBase64url(response.clientDataJSON),
    attestationObject: bufferToBase64url(response.attestationObject),
  };
  if (typeof response.getTransports === "function") json.transports = response.getTransports();
  if (typeof response.getAuthenticatorData === "function") {
    json.authenticatorData = bufferToBase64url(response.getAuthenticatorData());
  }
  if (typeof response.getPublicKey === "function") {
    const key = response.getPublicKey();
    if (key) json.publicKey = bufferToBase64url(key);
  }
  if (typeof response.getPublicKeyAlgorithm === "function") {
    json.publicKeyAlgorithm = response.getPublicKeyAlgorithm();
  }
  return common(credential, json);
}

// Signs in with a passkey from request options; gives back the authentication response.
export async function startAuthentication(options) {
  requireSupport();
  const publicKey = {
    ...options,
    challenge: base64urlToBuffer(options.challenge),
    allowCredentials: credentialDescriptors(options.allowCredentials),
  };
  const credential = await navigator.credentials.get({ publicKey });
  if (!credential) throw new Error("No passkey was chosen");
  const response = credential.response;
  const json = {
    authenticatorData: bufferToBase64url(response.authenticatorData),
    clientDataJSON: bufferToBase64url(response.clientDataJSON),
    signature: bufferToBase64url(response.signature),
  };
  if (response.userHandle) json.userHandle = bufferToBase64url(response.userHandle);
  return common(credential, json);
}

// The text of a passkey endpoint's refusal: its error and, where the server knows one, the
// reason behind it. Empty when the answer holds neither, so the caller's own words stand.
export async function refusal(response) {
  let answer = {};
  try {
    answer = await response.json();
  } catch {
    // An answer that is no JSON, or no object, says nothing more than its status.
  }
  if (!answer || typeof answer !== "object") return "";
  const error = typeof answer.error === "string" ? answer.error : "";
  const reason = typeof answer.reason === "string" ? answer.reason : "";
  return [error, reason].filter(Boolean).join(". ");
}
