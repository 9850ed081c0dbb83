const root = document.getElementById("app");
root.textContent = "fixture \u00e9t\u00e9";
