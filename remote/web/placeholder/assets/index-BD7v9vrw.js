// Stand-in for the remote web client's script until the client itself is built.
document.getElementById("status").textContent = "This build carries no web client yet.";
