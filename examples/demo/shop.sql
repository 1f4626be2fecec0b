-- The demo shop: customers with a masked column, orders with a foreign key, notes without a
-- primary key, a slow view, a soft-delete column and a procedure.
CREATE TABLE customers (
  id serial PRIMARY KEY,
  email varchar(255) NOT NULL,
  name text,
  ssn text
);
COMMENT ON TABLE customers IS 'Shop customers';
COMMENT ON COLUMN customers.email IS 'Primary email';

CREATE TABLE orders (
  id serial PRIMARY KEY,
  customer_id integer NOT NULL REFERENCES customers(id),
  amount numeric(10,2) NOT NULL,
  status text NOT NULL DEFAULT 'new',
  placed_at timestamptz NOT NULL DEFAULT '2024-05-01T10:00:00Z',
  deleted_at timestamptz
);

CREATE TABLE notes (body text);

CREATE VIEW slow_orders AS SELECT id, pg_sleep(3)::text AS nap FROM orders;

CREATE PROCEDURE bump_status(IN p_id integer, IN p_status text)
LANGUAGE sql AS $$ UPDATE orders SET status = p_status WHERE id = p_id $$;

INSERT INTO customers (email, name, ssn) VALUES
  ('ada@example.com', 'Ada', '111-11-1111'),
  ('bob@example.com', 'Bob', '222-22-2222'),
  ('cy@example.com', NULL, '333-33-3333');
INSERT INTO orders (customer_id, amount, status) VALUES
  (1, 10.50, 'new'), (1, 99.99, 'paid'), (2, 5.00, 'paid'), (3, 1.25, 'new');
INSERT INTO notes VALUES ('remember the milk');
