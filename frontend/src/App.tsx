// Placeholder view until the routes and providers arrive.
export function App() {
  return (
    <main className="app">
      <h1 className="app__title">Vonu</h1>
    </main>
  );
}
