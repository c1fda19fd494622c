// The client's requests to its server. Answers are unwrapped from the envelope's `data`.

export const TOKEN_KEY = 'kestu_token';

export function storedToken() {
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function storeToken(token) {
  try {
    localStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Storage refused (private mode): the token lasts as long as the page.
  }
}

export function forgetToken() {
  try {
    localStorage.removeItem(TOKEN_KEY);
  } catch {
    // nothing stored
  }
}

// The request function of every screen: callers turn a failure into their own alert.
export async function request(path, method = 'GET', body = undefined) {
  const headers = {};
  const token = storedToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  const init = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  if (response.status === 401) {
    forgetToken();
    throw new Error('Unauthorized');
  }
  if (response.status < 200 || response.status > 299) {
    throw new Error(`API error: ${response.status} ${response.statusText}`);
  }
  if (response.status === 204) return undefined;
  const json = await response.json();
  return json && typeof json === 'object' && 'data' in json ? json.data : json;
}

// The start-up probe: true when the server wants a PIN (401); a network failure is no 401.
export async function probeNeedsPin() {
  const token = storedToken();
  try {
    const response = await fetch('/api/queue', {
      headers: token ? { Authorization: `Bearer ${token}` } : {},
    });
    return response.status === 401;
  } catch {
    return false;
  }
}

// Sign-in: answers the token, or throws 'Invalid PIN' / 'Connection error'.
export async function signIn(pin) {
  let response;
  try {
    response = await fetch('/api/auth', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ pin }),
    });
  } catch {
    throw new Error('Connection error');
  }
  if (response.status === 401) throw new Error('Invalid PIN');
  let token;
  try {
    token = (await response.json())?.data?.token;
  } catch {
    token = undefined;
  }
  if (!token) throw new Error('Connection error');
  return token;
}
