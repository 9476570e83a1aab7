// What a hostile name from a disk could try once it reaches the page: an
// inline script, an event-handler attribute, an outside picture and an
// outside request. The policy must stop each; the violations are recorded.
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
});
const outside = new URLSearchParams(location.search).get('outside') || 'http://127.0.0.1:9/';

const s = document.createElement('script');
s.textContent = "document.documentElement.dataset.runtime = 'ran';";
document.head.appendChild(s);

const host = document.getElementById('host');
host.innerHTML = `<img id="bad" src="/nao-existe.png" onerror="document.documentElement.dataset.handler='ran'">` +
  `<img id="far" src="${outside}picture.png">`;

window.__fetch = fetch(outside + 'data.json').then(() => 'loaded', () => 'blocked');
