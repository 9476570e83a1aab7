// Shows the core's version the way the interface's own pages call the core.
const out = document.getElementById('v');
window.__ZELTO__.core.invoke('rpc', { method: 'version', params: {} }).then(
  (answer) => { out.textContent = 'v' + answer.version; },
  (error) => { out.textContent = 'erro: ' + error; });
